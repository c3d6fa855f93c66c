#pragma once
// KLV_TRY(expr): passes a failed std::expected up to the caller.
//
//     auto row = KLV_TRY(q.step());   // the value, moved out
//     KLV_TRY(q.bind(1, id));         // a Status (or a value that is not needed)
//
// `expr` is evaluated once. On failure the enclosing function returns
// std::unexpected(std::move(error)); otherwise the macro yields the moved value (nothing for
// std::expected<void, E>). It works for klv::Result<T>/klv::Status inside functions that return a
// Result or Status, and for std::expected<T, DomainError> inside commands: the error type of
// `expr` must be the one the enclosing function returns (there is no conversion between Error and
// DomainError, so a mismatch does not compile). Inside a lambda it returns from the lambda.
//
// It is a GNU statement expression (g++ and clang); __extension__ keeps -Wpedantic quiet.

#include <expected>
#include <type_traits>
#include <utility>

namespace klv::try_detail {

template <class T, class E>
T take_value(std::expected<T, E>& r) {
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace klv::try_detail

#define KLV_TRY(...)                                                                      \
    __extension__({                                                                       \
        auto klv_try_result_ = (__VA_ARGS__);                                             \
        if (!klv_try_result_) return std::unexpected(std::move(klv_try_result_.error())); \
        ::klv::try_detail::take_value(klv_try_result_);                                   \
    })
