#include "sink/task_id_set.h"

#include <functional>
#include <stdexcept>

namespace drovar {

namespace {
std::size_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }
}  // namespace

TaskIdSet::TaskIdSet(std::initializer_list<std::string_view> ids) {
  for (auto id : ids) insert(id);
}

std::string_view TaskIdSet::view(std::size_t index) const {
  Entry e = entries_[index];
  return std::string_view(bytes_).substr(e >> kLengthBits, e & kErased);
}

std::size_t TaskIdSet::find_slot(std::string_view id, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = slots_[i];
    if (slot == kEmptySlot) return i;
    std::size_t index = slot - 1;
    // An erased entry matches nothing: its slot only keeps the probe chain whole.
    if (!is_erased(index) && view(index) == id) return i;
  }
}

bool TaskIdSet::contains(std::string_view id) const {
  if (live_ == 0) return false;
  return slots_[find_slot(id, hash_of(id))] != kEmptySlot;
}

bool TaskIdSet::insert(std::string_view id) {
  if (id.size() >= kErased) throw std::length_error("task id too long for TaskIdSet");
  // Erased entries keep their slots, so they count toward the load.
  if ((entries_.size() + 1) * 10 > slots_.size() * 7) grow();
  std::size_t hash = hash_of(id);
  std::size_t i = find_slot(id, hash);
  if (slots_[i] != kEmptySlot) return false;
  entries_.push_back((static_cast<Entry>(bytes_.size()) << kLengthBits) | id.size());
  bytes_.append(id);
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
  ++live_;
  return true;
}

void TaskIdSet::erase_at(std::size_t index) {
  entries_[index] |= kErased;
  --live_;
}

std::size_t TaskIdSet::erase(std::string_view id) {
  if (live_ == 0) return 0;
  std::uint32_t slot = slots_[find_slot(id, hash_of(id))];
  if (slot == kEmptySlot) return 0;
  erase_at(slot - 1);
  return 1;
}

void TaskIdSet::clear() { *this = TaskIdSet(); }

// Rebuilds the table with room for twice the live ids. The ids' bytes and
// entries are copied only when some were erased (to drop them); otherwise
// they stay where they are, so a growing set of a million ids never holds
// two copies of them at once, only two tables for a moment.
void TaskIdSet::grow() {
  if (live_ != entries_.size()) {
    std::string bytes;
    std::vector<Entry> entries;
    bytes.reserve(bytes_.size());
    entries.reserve(live_ + 1);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (is_erased(i)) continue;
      std::string_view id = view(i);
      entries.push_back((static_cast<Entry>(bytes.size()) << kLengthBits) | id.size());
      bytes.append(id);
    }
    bytes_ = std::move(bytes);
    entries_ = std::move(entries);
  }
  std::size_t capacity = 16;
  while (capacity * 7 < (entries_.size() + 1) * 20) capacity *= 2;
  if (capacity > (std::size_t{1} << 31)) throw std::length_error("TaskIdSet too large");
  std::vector<std::uint32_t>().swap(slots_);
  slots_.assign(capacity, kEmptySlot);
  const std::size_t mask = capacity - 1;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    std::size_t i = hash_of(view(index)) & mask;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(index + 1);
  }
}

bool operator==(const TaskIdSet& a, const TaskIdSet& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    if (!a.is_erased(i) && !b.contains(a.view(i))) return false;
  }
  return true;
}

}  // namespace drovar
