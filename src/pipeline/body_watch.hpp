#pragma once
// Tells apart an attempt that failed because of its backend from one that failed because the
// client's own body did (it passed its limit, its read timed out, the client went away): the
// latter is no backend failure, so it neither marks the backend nor moves on to another.

#include <memory>
#include <optional>

#include "core/body.hpp"
#include "core/error.hpp"

namespace kirvo::pipeline {

// The first error the watched body gave, shared with whoever reads the body.
class BodyFailure {
public:
    const std::optional<core::KirvoError>& error() const noexcept { return *error_; }
    bool failed() const noexcept { return error_->has_value(); }

private:
    friend std::pair<core::BodyStreamPtr, BodyFailure> watch_body_failure(core::BodyStreamPtr body);
    explicit BodyFailure(std::shared_ptr<std::optional<core::KirvoError>> e) : error_(std::move(e)) {}
    std::shared_ptr<std::optional<core::KirvoError>> error_;
};

// The same chunks and errors as `body`; the first error is also kept in the returned record.
std::pair<core::BodyStreamPtr, BodyFailure> watch_body_failure(core::BodyStreamPtr body);

}  // namespace kirvo::pipeline
