// Reading pickle opcodes into a neutral tree.
//
// The reader interprets protocols 0 to 5 the way the standard unpickler does
// (stack, marks, memo, frames), but runs nothing: a global becomes a recorded
// name, and a call, a BUILD, an APPEND or a SETITEM becomes a recorded node.
// Only builtin scalars (int, float, str, bool, None) are made as objects on
// the way; bytes stay views of the input until something asks for them. What
// the tree means is left to whoever walks it.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv {
namespace py = pybind11;

struct PickleNode;

// What only some kinds of node hold (bytes, globals, calls and new objects),
// kept apart so that a plain value's node stays one cache line.
struct NodeExtra {
    const char* data = nullptr;
    size_t size = 0;
    bool mutable_bytes = false;
    std::string module, name;
    PickleNode* func = nullptr;
    PickleNode* args = nullptr;
    PickleNode* kwargs = nullptr;
    PickleNode* state = nullptr;
    std::vector<PickleNode*> setitems;
};

namespace node_fields {

// A field of a node's extra part, read and written as if it were the node's
// own: a node without an extra part reads as empty (null, zero, "").
template <int I>
struct Field {
    const NodeExtra& get() const;
    NodeExtra& put();
};

template <int I, PickleNode* NodeExtra::*M>
struct NodeRef : Field<I> {
    operator PickleNode*() const { return this->get().*M; }
    PickleNode* operator->() const { return this->get().*M; }
    NodeRef& operator=(PickleNode* n) {
        this->put().*M = n;
        return *this;
    }
    NodeRef& operator=(const NodeRef& other) { return *this = static_cast<PickleNode*>(other); }
};

template <int I, class T, T NodeExtra::*M>
struct Plain : Field<I> {
    operator T() const { return this->get().*M; }
    Plain& operator=(T v) {
        this->put().*M = v;
        return *this;
    }
    Plain& operator=(const Plain& other) { return *this = static_cast<T>(other); }
};

template <int I, std::string NodeExtra::*M>
struct Text : Field<I> {
    const std::string& str() const { return this->get().*M; }
    operator const std::string&() const { return str(); }
    Text& operator=(std::string s) {
        this->put().*M = std::move(s);
        return *this;
    }
    Text& operator=(const Text& other) { return *this = other.str(); }
    size_t size() const { return str().size(); }
    size_t length() const { return str().size(); }
    bool empty() const { return str().empty(); }
    const char* c_str() const { return str().c_str(); }
    const char* data() const { return str().data(); }
    char operator[](size_t i) const { return str()[i]; }
    std::string::const_iterator begin() const { return str().begin(); }
    std::string::const_iterator end() const { return str().end(); }
    int compare(const std::string& s) const { return str().compare(s); }
    int compare(size_t pos, size_t n, const char* s) const { return str().compare(pos, n, s); }
    int compare(size_t pos, size_t n, const std::string& s) const { return str().compare(pos, n, s); }
    size_t find(const std::string& s, size_t pos = 0) const { return str().find(s, pos); }
    size_t find(char c, size_t pos = 0) const { return str().find(c, pos); }
    size_t rfind(const std::string& s, size_t pos = std::string::npos) const { return str().rfind(s, pos); }
    size_t rfind(char c, size_t pos = std::string::npos) const { return str().rfind(c, pos); }
    std::string substr(size_t pos = 0, size_t n = std::string::npos) const { return str().substr(pos, n); }
    friend bool operator==(const Text& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const std::string& a, const Text& b) { return a == b.str(); }
    friend bool operator==(const Text& a, const char* b) { return a.str() == b; }
    friend bool operator==(const char* a, const Text& b) { return b.str() == a; }
    friend bool operator!=(const Text& a, const std::string& b) { return a.str() != b; }
    friend bool operator!=(const std::string& a, const Text& b) { return a != b.str(); }
    friend bool operator!=(const Text& a, const char* b) { return a.str() != b; }
    friend bool operator!=(const char* a, const Text& b) { return b.str() != a; }
    friend std::string operator+(const Text& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const Text& b) { return a + b.str(); }
    friend std::string operator+(const Text& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const Text& b) { return a + b.str(); }
    friend std::string operator+(const Text& a, char b) { return a.str() + b; }
};

struct Items : Field<4> {
    using Vector = std::vector<PickleNode*>;
    const Vector& vec() const { return get().setitems; }
    Vector& vec() { return put().setitems; }
    operator const Vector&() const { return vec(); }
    size_t size() const { return vec().size(); }
    bool empty() const { return vec().empty(); }
    PickleNode* operator[](size_t i) const { return vec()[i]; }
    PickleNode* front() const { return vec().front(); }
    PickleNode* back() const { return vec().back(); }
    Vector::const_iterator begin() const { return vec().begin(); }
    Vector::const_iterator end() const { return vec().end(); }
};

}  // namespace node_fields

struct PickleNode {
    enum Kind : unsigned char {
        Value,      // `value`: an int, float, str, bool or None
        Bytes,      // `data`/`size` of the input (a bytearray when `mutable_bytes`)
        Global,     // `module`.`name`
        Call,       // `func`(*`args`): REDUCE
        Object,     // `func` is a class made by NEWOBJ, NEWOBJ_EX, OBJ or INST with `args` (and `kwargs`)
        List,       // `items`
        Tuple,      // `items`
        Dict,       // `items`: key, value, key, value...
        Set,        // `items`
        FrozenSet,  // `items`
    };
    // the fields that live in the extra part
    node_fields::NodeRef<0, &NodeExtra::func> func;
    node_fields::NodeRef<1, &NodeExtra::args> args;      // a Tuple node
    node_fields::NodeRef<2, &NodeExtra::kwargs> kwargs;  // a Dict node (NEWOBJ_EX)
    node_fields::NodeRef<3, &NodeExtra::state> state;    // BUILD, on a Call or Object
    node_fields::Items setitems;                         // a Call's or Object's SETITEM pairs: key, value...
    node_fields::Text<5, &NodeExtra::module> module;
    node_fields::Text<6, &NodeExtra::name> name;
    node_fields::Plain<7, const char*, &NodeExtra::data> data;
    node_fields::Plain<8, size_t, &NodeExtra::size> size;
    node_fields::Plain<9, bool, &NodeExtra::mutable_bytes> mutable_bytes;

    Kind kind;
    bool busy = false;  // left to the walker
    unsigned refs = 0;  // holders in the tree: the stack, the memo, other nodes
    py::object value;
    std::vector<PickleNode*> items;  // containers; a Call's or Object's appended items
    // left to the walker
    PyObject* made = nullptr;  // owned
    NodeExtra* extra = nullptr;

    PickleNode() : kind(Value) {}
    ~PickleNode() {
        Py_XDECREF(made);
        delete extra;
    }
    PickleNode(const PickleNode&) = delete;
    PickleNode& operator=(const PickleNode&) = delete;
};

namespace node_fields {

extern const NodeExtra kNoExtra;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
template <int I>
constexpr size_t field_offset() {
    return I == 0   ? offsetof(PickleNode, func)
           : I == 1 ? offsetof(PickleNode, args)
           : I == 2 ? offsetof(PickleNode, kwargs)
           : I == 3 ? offsetof(PickleNode, state)
           : I == 4 ? offsetof(PickleNode, setitems)
           : I == 5 ? offsetof(PickleNode, module)
           : I == 6 ? offsetof(PickleNode, name)
           : I == 7 ? offsetof(PickleNode, data)
           : I == 8 ? offsetof(PickleNode, size)
                    : offsetof(PickleNode, mutable_bytes);
}
#pragma GCC diagnostic pop

template <int I>
inline const NodeExtra& Field<I>::get() const {
    const PickleNode* owner = reinterpret_cast<const PickleNode*>(reinterpret_cast<const char*>(this) - field_offset<I>());
    return owner->extra ? *owner->extra : kNoExtra;
}

template <int I>
inline NodeExtra& Field<I>::put() {
    PickleNode* owner = reinterpret_cast<PickleNode*>(reinterpret_cast<char*>(this) - field_offset<I>());
    if (!owner->extra) owner->extra = new NodeExtra();
    return *owner->extra;
}

}  // namespace node_fields

// The memory one decode may use: kMultiple bytes for each byte of the pickle,
// plus kConstant. What the reader keeps (nodes, the stack, marks, the memo,
// the values it makes) and what the rebuild makes (objects, arrays, copies,
// expanded placements) is charged before it is allocated; a reference to an
// object already made costs nothing more, while expanding or copying it again
// costs its full size. Over the limit: pickle.UnpicklingError.
class DecodeBudget {
public:
    static constexpr size_t kMultiple = 128;
    static constexpr size_t kConstant = 1 << 20;

    explicit DecodeBudget(size_t input_size);
    void charge(size_t bytes) {
        if (bytes > limit_ - used_) exceeded(bytes);
        used_ += bytes;
    }
    // `count` elements of `each` bytes, the product checked.
    void charge(size_t count, size_t each);
    void refund(size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }
    size_t used() const { return used_; }
    size_t limit() const { return limit_; }

private:
    [[noreturn]] void exceeded(size_t bytes) const;
    size_t limit_, used_ = 0;
};

// The nodes of one tree, a chunk at a time. The chunks come from this
// thread's arena and go back to it, reset, when the tree ends, so that the
// next decode reuses warm memory instead of faulting in fresh pages. The arena
// keeps a bounded number of chunks and releases the rest; a tree made while
// another one on the thread holds the arena (a nested decode) has chunks of
// its own.
class NodeStore {
public:
    NodeStore();
    ~NodeStore();
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    PickleNode* take();

private:
    std::vector<std::unique_ptr<PickleNode[]>> chunks_;  // in use, the last one up to used_
    std::vector<std::unique_ptr<PickleNode[]>> spare_;
    size_t used_ = 0;
    bool leased_ = false;
};

class PickleTree {
public:
    // Reads the whole pickle in [data, data + size) up to its STOP. Errors are
    // pickle.UnpicklingError (or the standard unpickler's own for bad text and
    // numbers); the bytes must outlive the tree.
    PickleTree(const char* data, size_t size);
    PickleNode* root() const { return root_; }
    int protocol() const { return protocol_; }
    size_t input_size() const { return size_; }
    // The decode's budget: the reader has charged what the tree holds; the
    // rebuild charges what it makes.
    DecodeBudget& budget() { return budget_; }

private:
    PickleNode* make(PickleNode::Kind kind);
    PickleNode* value(py::object v);
    PickleNode* shared(PickleNode*& slot, PyObject* v);
    void read();
    [[noreturn]] void underflow();
    void push(PickleNode* n);
    PickleNode* pop();
    PickleNode* top();
    std::vector<PickleNode*> pop_mark();
    void add(std::vector<PickleNode*>& items, PickleNode* n);
    void drop(PickleNode* n);
    void discard(std::vector<PickleNode*>& items);
    PickleNode* memo_get(unsigned long long key);
    void memo_put(unsigned long long key);
    const char* take(size_t n);
    std::string line();
    PickleNode* global(std::string module, std::string name);

    DecodeBudget budget_;
    NodeStore nodes_;
    std::vector<PickleNode*> free_;                       // nodes nothing holds any more
    std::vector<PickleNode*> releasing_;
    PickleNode* none_ = nullptr;
    PickleNode* true_ = nullptr;
    PickleNode* false_ = nullptr;
    PickleNode* empty_tuple_ = nullptr;  // one node for every (), as Python keeps one ()
    PickleNode* small_ints_[256] = {};
    std::vector<PickleNode*> memo_dense_;                 // keys below dense_limit

    std::vector<PickleNode*> stack_;
    std::vector<std::vector<PickleNode*>> marks_;
    std::unordered_map<unsigned long long, PickleNode*> memo_;  // the other keys
    size_t memo_count_ = 0;                                     // keys held: MEMOIZE's next key
    const char* start_;
    const char* pos_;
    const char* end_;
    size_t size_;
    int protocol_ = 0;
    PickleNode* root_ = nullptr;
};

// Refuse the pickle: pickle.UnpicklingError "refused to unpickle <what>: ...".
[[noreturn]] void refuse_pickle(const std::string& what);
// pickle.UnpicklingError with `message` as it stands.
[[noreturn]] void unpickling_error(const std::string& message);
// A text of the pickle that is needed as a name or key, in UTF-8; a text that
// has none (a lone surrogate, which the standard unpickler lets through) is
// refused as `what`.
std::string pickle_text(py::handle text, const std::string& what);

}  // namespace kv
