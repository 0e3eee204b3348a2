// A set of task ids that stays small when it holds millions of them.
//
// Resume keeps several sets of every finished task id at once (the streams'
// ids, the done set, the ids reconciliation found settled). As std::set of
// std::string each id costs about 80 bytes of nodes and allocations before its
// own text; here it costs its text plus about 14 bytes: the ids' bytes lie one
// after another in one buffer, an entry is a packed offset and length, and an
// open-addressing table of 32-bit entry numbers finds them.
//
// Iteration yields the ids (as std::string values) in the order they were
// first inserted; nothing may rely on any other order. An erased id leaves its
// bytes behind until the next growth of the table compacts the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace drovar {

class TaskIdSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator() = default;
    std::string operator*() const { return std::string(set_->view(index_)); }
    const_iterator& operator++() {
      ++index_;
      skip_erased();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class TaskIdSet;
    const_iterator(const TaskIdSet* set, std::size_t index) : set_(set), index_(index) {
      skip_erased();
    }
    void skip_erased() {
      while (index_ < set_->entries_.size() && set_->is_erased(index_)) ++index_;
    }
    const TaskIdSet* set_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;

  TaskIdSet() = default;
  TaskIdSet(std::initializer_list<std::string_view> ids);

  // True when `id` was not there yet.
  bool insert(std::string_view id);
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(std::string_view(*first));
  }
  // How many were erased (0 or 1).
  std::size_t erase(std::string_view id);
  template <typename Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!is_erased(i) && pred(std::string(view(i)))) {
        erase_at(i);
        ++n;
      }
    }
    return n;
  }

  bool contains(std::string_view id) const;
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  void clear();

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }

  // The same ids, whatever the order of insertion.
  friend bool operator==(const TaskIdSet& a, const TaskIdSet& b);

 private:
  // Offset into bytes_ (40 bits) and length (24 bits); kErased marks an id
  // taken out.
  using Entry = std::uint64_t;
  static constexpr std::uint64_t kLengthBits = 24;
  static constexpr std::uint64_t kErased = (std::uint64_t{1} << kLengthBits) - 1;
  static constexpr std::uint32_t kEmptySlot = 0;  // slots hold entry number + 1

  std::string_view view(std::size_t index) const;
  bool is_erased(std::size_t index) const { return (entries_[index] & kErased) == kErased; }
  void erase_at(std::size_t index);
  // The slot holding `id`, or the empty slot where it would go.
  std::size_t find_slot(std::string_view id, std::size_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // a power of two in size, or empty
  std::size_t live_ = 0;
};

}  // namespace drovar
