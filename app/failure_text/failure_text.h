#pragma once
// The text a user sees for a failure, wherever it is shown.

#include <QString>

#include <exception>

namespace velmarth {

// ApiException, E2eeException and ImageBlocked: their message. The native
// library's failures: "CryptoLibException(<text>)" or "CryptoLibPanic(<text>)".
// Anything else: its what().
QString failureText(const std::exception& failure);
// The same for a caught failure; one that is no std::exception says
// "Something went wrong.".
QString failureText(std::exception_ptr failure);

}  // namespace velmarth
