// A node's view of the cluster: the other members, the names each of them
// announced, and the members that are gone for good. No I/O: the cluster feeds
// it what arrives and acts on what it answers.
//
// Each member speaks for its own actors: a member's names are replaced whole by
// what it (or, before a direct connection exists, the seed) last said. A member
// that left or was lost is remembered by id, so that a stale member list
// arriving from a third node cannot bring it back.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/ids.h"
#include "mesh/mesh.h"
#include "mesh/wire.h"

namespace drovar::mesh {

class Membership {
 public:
  explicit Membership(NodeId self) : self_(self) {}

  // Adds a member unless it is this node, already known (its first known
  // address is kept), or gone. True when it was added.
  bool add(NodeId id, const std::string& address);

  // Replaces the names of a known member; ignored for others.
  void set_names(NodeId id, const std::vector<NameEntry>& names);

  // Forgets a member and its names for good. Its address when it was a member.
  std::optional<std::string> remove(NodeId id);

  bool is_member(NodeId id) const { return members_.contains(id); }
  bool is_gone(NodeId id) const { return gone_.contains(id); }
  std::optional<std::string> address_of(NodeId id) const;
  std::optional<NodeId> member_at(std::string_view address) const;

  // A remote actor by name. When two members claim one name, the member with
  // the lowest id wins, so that every node answers alike.
  std::optional<ActorRef> resolve(std::string_view name) const;

  // The member list and the names of every member, as the seed hands them to a
  // joiner.
  std::vector<MemberEntry> members() const;
  std::vector<NameEntry> names() const;

 private:
  struct Member {
    std::string address;
    std::map<std::string, ActorId, std::less<>> names;
  };

  NodeId self_;
  std::map<NodeId, Member> members_;
  std::set<NodeId> gone_;
};

}  // namespace drovar::mesh
