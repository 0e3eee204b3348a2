#include "mesh/membership.h"

namespace drovar::mesh {

bool Membership::add(NodeId id, const std::string& address) {
  if (id == self_ || gone_.contains(id) || members_.contains(id)) return false;
  members_.emplace(id, Member{address, {}});
  return true;
}

void Membership::set_names(NodeId id, const std::vector<NameEntry>& names) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  it->second.names.clear();
  for (const auto& entry : names) {
    if (entry.node == id) it->second.names[entry.name] = entry.actor;
  }
}

std::optional<std::string> Membership::remove(NodeId id) {
  if (id != self_) gone_.insert(id);
  auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  std::string address = std::move(it->second.address);
  members_.erase(it);
  return address;
}

std::optional<std::string> Membership::address_of(NodeId id) const {
  if (auto it = members_.find(id); it != members_.end()) return it->second.address;
  return std::nullopt;
}

std::optional<NodeId> Membership::member_at(std::string_view address) const {
  for (const auto& [id, member] : members_) {
    if (member.address == address) return id;
  }
  return std::nullopt;
}

std::optional<ActorRef> Membership::resolve(std::string_view name) const {
  for (const auto& [id, member] : members_) {
    if (auto it = member.names.find(name); it != member.names.end()) {
      return ActorRef{it->second, std::string(name), member.address};
    }
  }
  return std::nullopt;
}

std::vector<MemberEntry> Membership::members() const {
  std::vector<MemberEntry> out;
  for (const auto& [id, member] : members_) out.push_back({id, member.address});
  return out;
}

std::vector<NameEntry> Membership::names() const {
  std::vector<NameEntry> out;
  for (const auto& [id, member] : members_) {
    for (const auto& [name, actor] : member.names) out.push_back({name, actor, id});
  }
  return out;
}

}  // namespace drovar::mesh
