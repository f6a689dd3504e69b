// Protobuf message modules built from a serialized FileDescriptorProto.
//
// The schema's descriptor bytes are added to the runtime's default pool and
// every message class is made through the runtime's own message type, with
// the module-level names a protoc-generated module of the classic form has
// (DESCRIPTOR, _<MESSAGE>, _<MESSAGE>_<ENUM>, _sym_db, _b, the runtime
// modules). Only top-level messages and their nested enums are handled: the
// gateway schemas need no more.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kv {
namespace py = pybind11;

// Fills module `m` from the serialized file descriptor `serialized`.
// `module_name` becomes every class's __module__.
void build_proto_module(py::module_& m, const std::string& serialized, const char* module_name);

}  // namespace kv
