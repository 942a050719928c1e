#pragma once

// When the server's certificate lapses, for the metrics' expiry gauge (an
// operator alerts on it weeks ahead).

#include <chrono>
#include <string>

namespace security {

/// The notAfter of the first certificate (the server's own) in the PEM chain
/// file `chain_pem`. Throws std::runtime_error naming the file and the reason.
std::chrono::system_clock::time_point certificate_not_after(const std::string& chain_pem);

}  // namespace security
