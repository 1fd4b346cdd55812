// Function names of the allocation report: demangled names made short enough for a table, and
// which of them are the service's own. Pure functions.
#pragma once

#include <string>

namespace bench::alloc {

// `name` (demangled) without template arguments, lambda signatures, parameter lists, return
// types, "(anonymous namespace)::" and ABI tags ("svc::middleware::LogRequest",
// "std::_Rb_tree<>::_M_insert_unique_<>").
[[nodiscard]] std::string ShortName(const std::string& name);

// True for a short name of the service's own code (svc:: or app::).
[[nodiscard]] bool IsServiceFunction(const std::string& short_name);

}  // namespace bench::alloc
