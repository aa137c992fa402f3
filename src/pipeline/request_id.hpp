#pragma once
// Request ids: milliseconds since the Unix epoch in lower-case hexadecimal, "-", and a
// process-wide counter (first value 1) in lower-case hexadecimal, e.g. "18c1f3a2b4e-1".

#include <cstdint>
#include <ctime>
#include <string>

namespace kirvo::pipeline {

// A new id. The clock is the coarse real-time clock (read without a system call); the counter
// is one atomic step, so ids are unique within the process even within one millisecond.
std::string next_request_id();

// Milliseconds of a real-time clock reading: seconds x 1000 + nanoseconds / 1e6; 0 before 1970.
std::uint64_t request_id_millis(const timespec& ts) noexcept;

// "{millis:x}-{counter:x}".
std::string format_request_id(std::uint64_t millis, std::uint64_t counter);

}  // namespace kirvo::pipeline
