#pragma once
// Errors as values. Every fallible function returns Result<T>; nothing throws across a
// subsystem boundary. The dispatcher is the one place where an Error becomes the page's
// message, so `message` is written for the user and reaches the page unchanged.
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tavro {

// What callers branch on. Add a kind only when some caller needs to tell it apart.
enum class ErrorKind {
    Internal,      // a bug or an unexpected library failure
    InvalidInput,  // the caller's arguments or a record failed validation
    NotFound,
    AlreadyExists,
    Busy,         // a lock or slot is taken; retrying later may succeed
    Unavailable,  // a service is stopped, poisoned or not built yet
    Cancelled,
    Timeout,
    Network,  // transport failure (DNS, refused, TLS, reset)
    Http,     // the peer answered with an error status
    Io,       // file system
    Database,
    Unauthorized,
    Corrupt,  // stored data could not be read back
};

char const* error_kind_name(ErrorKind kind);

struct [[nodiscard]] Error {
    std::string message;
    ErrorKind kind = ErrorKind::Internal;
    std::optional<std::string> code;  // only where a caller or the page needs a stable code

    bool operator==(Error const&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Errors are made only through these factories, so every one has a message and a kind.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
    return std::unexpected<Error>(Error{std::move(message), kind, std::nullopt});
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return fail(std::move(message), kind);
}
[[nodiscard]] inline std::unexpected<Error> fail_with_code(ErrorKind kind, std::string code, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), kind, std::move(code)});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tavro

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value (or nothing for Result<void>). A GNU statement expression, wrapped in
// __extension__ so -Wpedantic stays quiet.
#define TAVRO_CONCAT_INNER(a, b) a##b
#define TAVRO_CONCAT(a, b) TAVRO_CONCAT_INNER(a, b)

#define TRY(...)                                                                             \
    __extension__({                                                                          \
        auto&& tavro_try_result = (__VA_ARGS__);                                             \
        if (!tavro_try_result.has_value()) {                                                 \
            return ::std::unexpected<::tavro::Error>(::std::move(tavro_try_result).error()); \
        }                                                                                    \
        ::tavro::detail::take_value(::std::move(tavro_try_result));                          \
    })

// In coroutines: await into a local first, then CO_TRY(std::move(local)). A co_await inside
// the statement expression crashes GCC 12.
#define CO_TRY(...)                                                                             \
    __extension__({                                                                             \
        auto&& tavro_try_result = (__VA_ARGS__);                                                \
        if (!tavro_try_result.has_value()) {                                                    \
            co_return ::std::unexpected<::tavro::Error>(::std::move(tavro_try_result).error()); \
        }                                                                                       \
        ::tavro::detail::take_value(::std::move(tavro_try_result));                             \
    })

// Standard-C++ statement form, for places where the extension gets in the way.
#define ASSIGN_OR_RETURN(lhs, ...)                                                                            \
    auto TAVRO_CONCAT(tavro_assign_, __LINE__) = (__VA_ARGS__);                                               \
    if (!TAVRO_CONCAT(tavro_assign_, __LINE__).has_value()) {                                                 \
        return ::std::unexpected<::tavro::Error>(::std::move(TAVRO_CONCAT(tavro_assign_, __LINE__)).error()); \
    }                                                                                                         \
    lhs = ::std::move(TAVRO_CONCAT(tavro_assign_, __LINE__)).value()

namespace tavro::detail {
template <typename T>
T take_value(std::expected<T, Error>&& result) {
    return std::move(result).value();
}
inline void take_value(std::expected<void, Error>&&) {}
}  // namespace tavro::detail
