#pragma once
// The backend client's own error, so that its functions need nothing from the command layer.
#include <stdexcept>

namespace tarnu::backend {

// A backend call refused or failed: what() is the whole text for whoever asked. A command
// passes it on to the page as it is, like the data layer's db::DataError.
class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnu::backend
