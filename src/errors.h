// The core's failures by kind, so that a caller tells them apart by type and
// never by the words of a message. Each derives from the standard exception
// that was thrown before it existed, so code catching that still catches it.
#pragma once

#include <stdexcept>

namespace nimbrel {

// A file that is not a log this reader can open: missing, empty, not
// mappable, not a version 9 log, or damaged in its header or tables.
class InvalidLog : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A filter that cannot run as given: a malformed tree, an unknown field or
// operator, or a value its field cannot take.
class InvalidFilter : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A filter's regular expression that does not compile, or whose search the
// engine gives up (too much backtracking).
class FilterRegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace nimbrel
