// The one error type for machinery failures.
//
// An Error carries a chain of phrases, outermost first: each layer that passes
// an error up prepends a short phrase naming its step ("open jsonl sink",
// "write /x/y"), so the rendered text reads from the outermost step down to the
// root cause: "open jsonl sink: mkdir sink: /x: Permission denied".
// Failures that belong to a task are TaskResults, never Errors.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovar {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Returns this error with `phrase` prepended to its chain.
  Error with_context(std::string phrase) const&;
  Error with_context(std::string phrase) &&;

  // The chain, outermost phrase first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost phrase alone.
  const std::string& message() const { return chain_.front(); }
  // The whole chain joined by ": ".
  const std::string& render() const { return rendered_; }
  const char* what() const noexcept override { return rendered_.c_str(); }

 private:
  Error() = default;
  void rerender();

  std::vector<std::string> chain_;
  std::string rendered_;
};

// An Error whose chain is `context` followed by the text of the errno value.
Error os_error(std::string context, int err);

// Converts whatever is currently being thrown into an Error: an Error is kept,
// any other std::exception becomes an Error with its what() text. Must be called
// inside a catch block.
Error current_error();

// Runs `f`, and when it throws, rethrows the failure as an Error with `phrase`
// prepended. Returns what `f` returns.
template <typename F>
decltype(auto) with_context(std::string phrase, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_error().with_context(std::move(phrase));
  }
}

}  // namespace drovar
