// Rows keyed by task id, for the report's readers: in the order each id was
// first seen, each the last row given for its id, since a task that ran again
// (a resume, a rerun of its failure) is reported by how it last ended.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovar {

// `Row` has a string member `id`.
template <typename Row>
class LatestById {
 public:
  void put(Row row) {
    auto [it, inserted] = index_.emplace(row.id, rows_.size());
    if (inserted) {
      rows_.push_back(std::move(row));
    } else {
      rows_[it->second] = std::move(row);
    }
  }

  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace drovar
