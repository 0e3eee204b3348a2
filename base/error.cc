#include "base/error.h"

#include <cstring>
#include <new>

namespace drovar {

Error::Error(std::string message) : chain_{std::move(message)} { rerender(); }

Error Error::with_context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).with_context(std::move(phrase));
}

Error Error::with_context(std::string phrase) && {
  chain_.insert(chain_.begin(), std::move(phrase));
  rerender();
  return std::move(*this);
}

void Error::rerender() {
  rendered_.clear();
  for (const auto& part : chain_) {
    if (!rendered_.empty()) rendered_ += ": ";
    rendered_ += part;
  }
}

Error os_error(std::string context, int err) {
  return Error(std::strerror(err)).with_context(std::move(context));
}

Error current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace drovar
