// The driver's cost of taking in one slot's result (accept_result), its value
// decoded into a tree (as runs with a sink take it, and as every run took it
// before) against kept as the text it came as (runs without a sink), for
// values of about 100 B, 10 KiB and 1 MiB in two shapes: many small records,
// and one long string.
//
//   build/bin/result_accept_bench [ROUNDS]     (default: 7)
//
// Both readings run in the same process, interleaved round by round, so
// machine noise hits both; each figure is the median round's time per result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/task_run.h"

using namespace drovar;

namespace {

// A value of about `bytes` bytes of compact JSON.
OrderedJson records_of(std::size_t bytes) {
  OrderedJson rows = OrderedJson::array();
  for (std::size_t i = 0; to_compact(rows).size() < bytes; ++i) {
    rows.push_back({{"i", i}, {"name", "item-" + std::to_string(i)}, {"score", 0.25 * i}});
  }
  return OrderedJson{{"rows", std::move(rows)}, {"metrics", {{"loss", 0.5}}}};
}

OrderedJson string_of(std::size_t bytes) { return OrderedJson{{"text", std::string(bytes, 'x')}}; }

// The result line a slot sends for `value`, as the slot encodes it.
std::string result_line(const OrderedJson& value) {
  TaskResult r = TaskResult::success("t", value, "w0", 1.0);
  stamp(r, "drovar-local-t", 1);
  return to_compact(r.to_json());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per result over `n` results taken in with `reading`.
double micros_per_result(const std::string& line, int n, ValueReading reading) {
  const Dispatch d{"t", "drovar-local-t", 1, 1.0};
  auto start = std::chrono::steady_clock::now();
  std::size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    TaskResult r = accept_result(d, line, 0, 0, reading);
    kept += r.received_text != nullptr;
  }
  double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (kept != static_cast<std::size_t>(n)) std::exit(1);  // a result that was changed
  return us / n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  struct Size {
    const char* name;
    std::size_t bytes;
    int per_round;
  };
  const Size sizes[] = {{"100 B", 100, 20000}, {"10 KiB", 10 << 10, 2000}, {"1 MiB", 1 << 20, 20}};
  std::printf("%-8s %-8s %10s %14s %14s %8s\n", "value", "shape", "line B", "decoded us",
              "as text us", "ratio");
  for (const Size& size : sizes) {
    for (bool records : {true, false}) {
      std::string line = result_line(records ? records_of(size.bytes) : string_of(size.bytes));
      std::vector<double> decoded, as_text;
      for (int round = 0; round < rounds; ++round) {
        decoded.push_back(micros_per_result(line, size.per_round, ValueReading::kDecoded));
        as_text.push_back(micros_per_result(line, size.per_round, ValueReading::kKeptAsText));
      }
      double dec = median(decoded), txt = median(as_text);
      std::printf("%-8s %-8s %10zu %14.2f %14.2f %8.3f\n", size.name,
                  records ? "records" : "string", line.size(), dec, txt, txt / dec);
    }
  }
  return 0;
}
