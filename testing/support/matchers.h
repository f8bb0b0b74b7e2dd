#pragma once

// GoogleMock matchers for Result values, in the shape of status matchers:
//
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, IsOkAndHolds(42));
//   EXPECT_THAT(r, IsOkAndHolds(Field(&Reply::id, 7)));
//   EXPECT_THAT(r, ErrorIs(SdkError::Kind::NotFound, "no such file: /a"));
//   EXPECT_THAT(r, ErrorIs(grpc::StatusCode::UNAVAILABLE, HasSubstr("refused")));
//
// Prefer ErrorIs with the exact expected text to a bare "it failed": a test
// that only checks for some error passes on the wrong one. A failed match
// explains itself with the error's display text (or the value's mismatch).
//
// The error side may be a grpc::Status (error_code(), error_message()) or any
// error with kind() and message() or text(): SdkError, rpc::TransportError,
// the short-circuit reader's and the parsers' own.

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "result.h"

namespace korvane::testing {

namespace detail {

// What an error type offers, by what it has: grpc::Status its code and
// message; other errors (SdkError, rpc::TransportError, the parsers' own)
// kind(), then message() or text() (else to_string()), and to_string() for
// display.
template <class E>
auto error_kind(const E& e) {
  if constexpr (std::is_same_v<E, grpc::Status>) {
    return e.error_code();
  } else {
    return e.kind();
  }
}

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_same_v<E, grpc::Status>) {
    return e.error_message();
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.text(); }) {
    return std::string(e.text());
  } else {
    return e.to_string();  // an error without a message of its own: its display text
  }
}

template <class E>
std::string describe(const E& e) {
  if constexpr (std::is_same_v<E, grpc::Status>) {
    return "status " + std::to_string(static_cast<int>(e.error_code())) + " \"" +
           e.error_message() + "\"";
  } else if constexpr (requires { e.to_string(); }) {
    return e.to_string();
  } else if constexpr (requires { e.text(); }) {
    return std::string(e.text());
  } else {
    return ::testing::PrintToString(e);
  }
}

template <class R>
using ErrorOf = typename std::remove_cvref_t<R>::error_type;
template <class R>
using ValueOf = typename std::remove_cvref_t<R>::value_type;

template <class R>
class IsOkMatcher final : public ::testing::MatcherInterface<R> {
 public:
  bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, grpc::Status>) {
      if (r.ok()) return true;
      *listener << "which is " << describe(r);
    } else {
      if (r.has_value()) return true;
      *listener << "which failed with " << describe(r.error());
    }
    return false;
  }
  void DescribeTo(std::ostream* os) const override { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const override { *os << "is an error"; }
};

template <class R>
class IsOkAndHoldsMatcher final : public ::testing::MatcherInterface<R> {
 public:
  explicit IsOkAndHoldsMatcher(::testing::Matcher<const ValueOf<R>&> inner)
      : inner_(std::move(inner)) {}
  bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
    if (!r.has_value()) {
      *listener << "which failed with " << describe(r.error());
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool ok = inner_.MatchAndExplain(r.value(), &inner);
    const std::string why = inner.str();
    if (!why.empty()) *listener << "whose value " << why;
    return ok;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const ValueOf<R>&> inner_;
};

template <class R, class Kind>
class ErrorIsMatcher final : public ::testing::MatcherInterface<R> {
 public:
  ErrorIsMatcher(Kind kind, ::testing::Matcher<const std::string&> text)
      : kind_(kind), text_(std::move(text)) {}
  bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
    if (r.has_value()) {
      *listener << "which is OK";
      return false;
    }
    const auto& e = r.error();
    if (error_kind(e) != kind_) {
      *listener << "which failed with another kind: " << describe(e);
      return false;
    }
    if (!text_.Matches(error_text(e))) {
      *listener << "whose text does not match: " << describe(e);
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is an error of kind " << ::testing::PrintToString(kind_) << " whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is OK, or an error of another kind or whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  Kind kind_;
  ::testing::Matcher<const std::string&> text_;
};

class IsOkPoly {
 public:
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: implicit, as GoogleMock wants
    return ::testing::Matcher<R>(new IsOkMatcher<R>());
  }
};

template <class Inner>
class IsOkAndHoldsPoly {
 public:
  explicit IsOkAndHoldsPoly(Inner inner) : inner_(std::move(inner)) {}
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT
    return ::testing::Matcher<R>(
        new IsOkAndHoldsMatcher<R>(::testing::MatcherCast<const ValueOf<R>&>(inner_)));
  }

 private:
  Inner inner_;
};

template <class Kind, class Text>
class ErrorIsPoly {
 public:
  ErrorIsPoly(Kind kind, Text text) : kind_(kind), text_(std::move(text)) {}
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT
    static_assert(std::is_same_v<Kind, decltype(error_kind(std::declval<ErrorOf<R>>()))>,
                  "ErrorIs: the kind must be the error type's own kind");
    return ::testing::Matcher<R>(
        new ErrorIsMatcher<R, Kind>(kind_, ::testing::MatcherCast<const std::string&>(text_)));
  }

 private:
  Kind kind_;
  Text text_;
};

}  // namespace detail

// Matches a Result that holds a value (or a grpc::Status that is OK).
inline detail::IsOkPoly IsOk() { return {}; }

// Matches a Result that holds a value matching `inner` (a value or a matcher).
template <class Inner>
detail::IsOkAndHoldsPoly<Inner> IsOkAndHolds(Inner inner) {
  return detail::IsOkAndHoldsPoly<Inner>(std::move(inner));
}

// Matches a Result that failed with `kind` and a text (SdkError::message(),
// grpc::Status::error_message(), TransportError::text()) matching `text`:
// a string for the exact text, or a string matcher.
template <class Kind, class Text>
detail::ErrorIsPoly<Kind, Text> ErrorIs(Kind kind, Text text) {
  return detail::ErrorIsPoly<Kind, Text>(kind, std::move(text));
}
// The same, whatever the text.
template <class Kind>
auto ErrorIs(Kind kind) {
  return ErrorIs(kind, ::testing::A<const std::string&>());
}

}  // namespace korvane::testing

namespace korvane {

// How GoogleTest shows a Result in a failure message (found by ADL): its
// value, or its error's display text, instead of the object's bytes.
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << "error: " << testing::detail::describe(r.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "OK";
  } else {
    *os << "OK: " << ::testing::PrintToString(r.value());
  }
}

}  // namespace korvane
