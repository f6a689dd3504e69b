// XML documents read with the interpreter's own expat (reached through the
// capsule of its pyexpat module), the way xml.etree.ElementTree.fromstring
// reads a text: the document is taken as UTF-8 whatever its declaration says,
// names in a namespace arrive as "uri}local", and errors are raised as
// xml.etree.ElementTree.ParseError with its `code` and `position`.
//
// Expat runs with its defaults: no DTD is loaded and no external entity is
// read. Handlers only collect; the Python work comes after the parse.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace kv {
namespace py = pybind11;

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // `attrs` holds name, value pairs and ends with a null pointer.
    virtual void start(const char* name, const char** attrs) = 0;
    virtual void end() = 0;
    virtual void text(const char* s, int len) = 0;
};

// Parse a whole document of `n` bytes of UTF-8. A C++ exception thrown by a
// handler stops the delivery of events and is rethrown after the parse.
void parse_xml(const char* utf8, size_t n, XmlHandler& handler);

}  // namespace kv
