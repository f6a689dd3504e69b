// Traceback entries for the system's compiled functions.
//
// A failure that C++ raises or passes on carries an entry for each function of
// the system it came through, as compiled extensions make them: the source
// file relative to the package (korvane/mod/.../stockdesk.cpp), the line and
// the function's name, so that traceback.format_exception shows where it arose
// among the Python frames. No build path appears and no source line is shown.
//
// Entries are made lazily, only where a failure reaches Python or is
// formatted:
// - a toolkit function (kv::function, kv::def, ClassBuilder) that a failure
//   leaves adds its own entry, named and placed where it is bound;
// - a C++ function written as a function-try-block ending in KV_PASS_ON
//   records itself on the failure as it passes out, at no cost otherwise:
//
//       py::object convert_row(...) try {
//           ...
//       }
//       KV_PASS_ON
//
//   the record becomes entries, at the line of KV_PASS_ON, when the failure
//   leaves for Python (restore_current_exception) or is formatted
//   (trace_caught);
// - a block that catches a failure and formats it calls trace_caught first,
//   for its own function and the functions recorded on the failure.
// A failure that C++ catches and drops makes no entry.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace kv {
namespace py = pybind11;

// A place in the system's sources; by default the caller's.
struct Place {
    const char* file;
    int line;
    constexpr Place(const char* f = __builtin_FILE(), int l = __builtin_LINE()) noexcept : file(f), line(l) {}
};

// A function of the system at a place; Site::here() is the caller's.
struct Site {
    const char* function;
    Place place;
    static constexpr Site here(const char* function = __builtin_FUNCTION(), Place place = Place()) noexcept {
        return Site{function, place};
    }
};

// A Python error on its way out of C++ functions, with the functions it
// passed out of, innermost first.
class PassingError : public py::error_already_set {
public:
    PassingError(py::error_already_set&& e, const Site& first);
    void pass(const Site& s) { sites_.push_back(s); }
    std::vector<Site> take() { return std::move(sites_); }

private:
    std::vector<Site> sites_;
};

// Rethrows `e` (being handled) as a PassingError that records `s`.
[[noreturn]] void pass_on(py::error_already_set& e, const Site& s);

#define KV_PASS_ON                                                      \
    catch (::kv::PassingError & kv_passing_) {                          \
        kv_passing_.pass(::kv::Site::here());                           \
        throw;                                                          \
    }                                                                   \
    catch (::pybind11::error_already_set & kv_error_) {                 \
        ::kv::pass_on(kv_error_, ::kv::Site::here());                   \
    }

// Adds the entries of `sites` (innermost first) to the Python error that is
// set. Entries that cannot be made are left out; the error stays.
void add_entries(const std::vector<Site>& sites);
void add_entry(const Site& site);

// For a block that formats the failure it caught: the entries of the
// functions recorded on `e` and then of `own` are added to its traceback (the
// exception's __traceback__ and e.trace()).
void trace_caught(py::error_already_set& e, const Site& own = Site::here());

// The path of a source file relative to the package: a build path up to the
// source root is cut off.
const char* package_path(const char* file);

// A frame standing for `function` at `place`, for a traceback entry (a new
// reference, or null with no error set when it cannot be made). Call it with
// no Python error set.
PyObject* entry_frame(const char* function, const Place& place);

}  // namespace kv
