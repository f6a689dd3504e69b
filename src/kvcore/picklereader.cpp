/*
 * Turns pickle bytes into a tree of nodes describing what the pickle holds; the modules, classes
 * and functions it names are recorded as text or links, not imported or called. Constructing a
 * PickleTree runs read(), a loop over opcodes that works on a stack, saved stacks for the open
 * marks, and a memo, and leaves the result in root_. Nodes are counted by their holders, so one
 * dropped by its last holder is used again at once. What they cost is charged to a DecodeBudget
 * derived from the input's size and refunded on release. Node memory comes from chunks that each
 * thread keeps between trees.
 */
#include "kvcore/picklereader.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

void unpickling_error(const std::string& message) { raise(lib::pickle().UnpicklingError(), message); }

// Callers rely on this not returning: pickle_text, for one, would go on to build a string from a
// null pointer.
void refuse_pickle(const std::string& what) {
    unpickling_error("refused to unpickle " + what + ": only data types are accepted from a peer");
}

// Copies the text out, so the result outlives the str, and keeps embedded NUL characters because
// the length is passed. A lone surrogate, which the reader's "surrogatepass" decoding lets into a
// str, has no UTF-8 form and ends here as a refusal. Other errors, such as running out of memory,
// go on unchanged.
std::string pickle_text(py::handle text, const std::string& what) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse_pickle(what + " that is not valid text");
    }
    return std::string(p, static_cast<size_t>(n));
}

namespace node_fields {
const NodeExtra kNoExtra{};
}  // namespace node_fields

namespace {

[[noreturn]] void truncated() { unpickling_error("pickle data was truncated"); }

// Reads n bytes, lowest first: the bytes 01 02 give 0x0201, which is 513. More than 8 bytes would
// shift the highest ones out of the result; the callers pass 1, 2, 4 or 8.
uint64_t little(const char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

py::object ascii_text(py::handle raw) {
    // The standard unpickler's default: 8-bit strings are ASCII text.
    return steal(PyUnicode_FromEncodedObject(raw.ptr(), "ASCII", "strict"));
}

// The test is Python's own `in`, so hashing or comparing the key may raise; that error propagates
// instead of counting as "not found".
bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

DecodeBudget::DecodeBudget(size_t input_size) {
    size_t most = static_cast<size_t>(-1);
    // Divides instead of multiplying first, so a huge input size sets the limit to the largest
    // size_t rather than wrapping round to a small one.
    limit_ = input_size > (most - kConstant) / kMultiple ? most : input_size * kMultiple + kConstant;
}

void DecodeBudget::charge(size_t count, size_t each) {
    // The division keeps count * each from overflowing before it is compared. With 20 bytes left
    // and 8 for each item, 20 / 8 is 2: two items pass and a third is refused. A zero `each` skips
    // the test, which would divide by zero.
    if (each && count > (limit_ - used_) / each) exceeded(count);
    charge(count * each);
}

void DecodeBudget::exceeded(size_t) const {
    unpickling_error("refused to unpickle data that needs more memory than the answer's size allows (" +
                     std::to_string(limit_) + " bytes)");
}

// The whole pickle is read here, so a malformed one throws from the constructor and no tree
// exists; the members already built give their nodes back. Bytes nodes point into `data`, so the
// buffer must stay alive and unchanged for as long as they are used.
PickleTree::PickleTree(const char* data, size_t size)
    : budget_(size), start_(data), pos_(data), end_(data + size), size_(size) {
    read();
}

const size_t kChunk = 1024;
const size_t kArenaChunks = (32u << 20) / (kChunk * sizeof(PickleNode));  // what a thread keeps: 32 MiB of nodes
const size_t kArenaExtras = 8192;                                           // and this many extra parts

namespace {

// A node as new: what it held is let go (its extra part stays, emptied, for
// the node's next use).
void reset(PickleNode* x) {
    // The node owns this reference. Py_CLEAR empties the field before it lets the object go, so
    // code run by the object's destruction cannot find a dangling pointer here.
    Py_CLEAR(x->made);
    x->value = py::object();
    x->kind = PickleNode::Value;
    x->busy = false;
    x->refs = 0;
    // Swapping with an empty vector gives the storage back; clear() would keep its capacity, and a
    // node that once held a large list would carry that memory into the arena.
    std::vector<PickleNode*>().swap(x->items);
    if (NodeExtra* e = x->extra) {
        e->data = nullptr;
        e->size = 0;
        e->mutable_bytes = false;
        // Short buffers are kept for the next name, while one above 64 bytes is freed, so that a
        // single long name does not stay allocated in a kept node.
        if (e->module.capacity() > 64) std::string().swap(e->module);
        else e->module.clear();
        if (e->name.capacity() > 64) std::string().swap(e->name);
        else e->name.clear();
        e->func = e->args = e->kwargs = e->state = nullptr;
        std::vector<PickleNode*>().swap(e->setitems);
    }
}

// The node chunks a thread keeps between trees. `busy` is set while a store has them on loan, and
// `chunks` is empty during that time.
struct NodeArena {
    std::vector<std::unique_ptr<PickleNode[]>> chunks;
    bool busy = false;
};

NodeArena& thread_arena() {
    thread_local NodeArena arena;
    return arena;
}

}  // namespace

NodeStore::NodeStore() {
    NodeArena& arena = thread_arena();
    // A second store made on this thread while the first is alive finds the arena lent out. It
    // works without it: its chunks are newly allocated and are not handed to the arena at the end.
    if (arena.busy) return;
    arena.busy = true;
    leased_ = true;
    spare_.swap(arena.chunks);
}

// Resets the nodes handed out, whatever their counts say. This is what ends nodes that hold each
// other in a cycle, which counting cannot release, and nodes left half linked when reading threw.
// It lets Python references go, so the GIL must be held.
NodeStore::~NodeStore() {
    size_t extras = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
        // The chunks before the last are full; in the last one only the first used_ nodes were
        // handed out, and the rest are still as new.
        size_t n = c + 1 == chunks_.size() ? used_ : kChunk;
        for (PickleNode* x = &chunks_[c][0]; x != &chunks_[c][0] + n; ++x) {
            reset(x);
            // Extra parts stay with their nodes for reuse up to kArenaExtras; those beyond that
            // number are freed here, so one large pickle does not fix the thread's memory at its
            // peak.
            if (x->extra && ++extras > kArenaExtras) {
                delete x->extra;
                x->extra = nullptr;
            }
        }
    }
    if (!leased_) return;
    NodeArena& arena = thread_arena();
    // Unused chunks go back first, then the used ones, until the arena has kArenaChunks. Chunks
    // beyond that stay in these vectors and are freed with the store.
    for (auto* from : {&spare_, &chunks_})
        for (auto& chunk : *from)
            if (arena.chunks.size() < kArenaChunks) arena.chunks.push_back(std::move(chunk));
    arena.busy = false;
}

// Hands out nodes in order from the last chunk; used_ counts those taken from it. A spare chunk
// needs no preparation, because the destructor that returned it had reset its used nodes.
// Addresses stay valid as chunks_ grows, since it moves only the pointers to the arrays.
PickleNode* NodeStore::take() {
    if (chunks_.empty() || used_ == kChunk) {
        if (!spare_.empty()) {
            chunks_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        } else {
            chunks_.emplace_back(new PickleNode[kChunk]);
        }
        used_ = 0;
    }
    return &chunks_.back()[used_++];
}
const unsigned long long kDenseMemo = 1ULL << 24;  // memo keys are small and dense in practice
const size_t kMemoEntry = 64;                      // a key of the sparse memo, with its share of the table

const size_t kSlot = sizeof(PickleNode*);

namespace {

// What a value object the reader made holds (near its allocation).
size_t value_cost(PyObject* v) {
    if (!v || v == Py_None || v == Py_True || v == Py_False) return 0;
    // PyUnicode_KIND is the width of a character in bytes: ten characters of kind 2 add 20 bytes
    // to the header and the 16 for overhead.
    if (PyUnicode_CheckExact(v)) return sizeof(PyASCIIObject) + 16 + static_cast<size_t>(PyUnicode_GET_LENGTH(v)) * PyUnicode_KIND(v);
    if (PyLong_CheckExact(v)) {
        // An int of 300 bits counts as 32 + 300 / 8 = 69 bytes. A bit count too large for size_t
        // comes back as -1 with an error set, which must be cleared before any other Python call.
        size_t bits = _PyLong_NumBits(v);
        if (bits == static_cast<size_t>(-1)) {
            PyErr_Clear();
            bits = 0;
        }
        return 32 + bits / 8;
    }
    return 32;  // a float
}

// What a node costs besides its value: a kind that holds more has an extra part.
size_t node_cost(PickleNode::Kind kind) {
    bool extra = kind == PickleNode::Bytes || kind == PickleNode::Global || kind == PickleNode::Call ||
                 kind == PickleNode::Object;
    return sizeof(PickleNode) + (extra ? sizeof(NodeExtra) : 0);
}

// A count of holders that no answer can reach honestly: the node is never
// released after it (it stays until the tree ends), so the count never wraps.
const unsigned kHeldForGood = ~0u;

void hold(PickleNode* n) {
    if (n->refs != kHeldForGood) ++n->refs;
}

}  // namespace

// A node, taken from the nodes nothing holds any more or from the chunks; the
// caller holds it.
PickleNode* PickleTree::make(PickleNode::Kind kind) {
    // The charge comes first, so a refused node is not allocated. It is the same for a reused
    // node, whose cost was refunded when it was released.
    budget_.charge(node_cost(kind));
    PickleNode* n;
    if (!free_.empty()) {
        n = free_.back();
        free_.pop_back();
    } else {
        n = nodes_.take();
    }
    n->kind = kind;
    // The count starts at 1 for the caller, who must pass that hold on, to the stack, a field or a
    // slot of the tree, or drop it.
    n->refs = 1;
    return n;
}

PickleNode* PickleTree::value(py::object v) {
    budget_.charge(value_cost(v.ptr()));
    PickleNode* n = make(PickleNode::Value);
    n->value = std::move(v);
    return n;
}

// One node for a value that many places hold (None, True, False, small ints):
// the tree holds it, and so does every user.
PickleNode* PickleTree::shared(PickleNode*& slot, PyObject* v) {
    // The first use creates the node with the tree's own hold, and the line below adds the user's,
    // so the count is then 2. Dropping users' holds therefore cannot bring it to zero and leave
    // the slot pointing at a reused node.
    if (!slot) slot = value(py::reinterpret_borrow<py::object>(v));
    hold(slot);
    return slot;
}

// Takes over the caller's hold on the node. The slot's charge is refunded by pop(), or follows the
// node into a container when items are moved in bulk.
void PickleTree::push(PickleNode* n) {
    budget_.charge(kSlot);
    stack_.push_back(n);
}

void PickleTree::add(std::vector<PickleNode*>& items, PickleNode* n) {
    budget_.charge(kSlot);
    items.push_back(n);
}

// Lets go of one hold on `n`; a node nothing holds is released with what it
// holds in turn, and its memory serves the next nodes.
void PickleTree::drop(PickleNode* n) {
    // The test also does the decrement: it returns while other holders remain and goes on only
    // when the count reaches zero.
    if (n->refs == kHeldForGood || --n->refs) return;
    releasing_.push_back(n);
    // A work list instead of recursion: a pickle can nest lists as deeply as it has bytes, and a
    // call for each level would exhaust the C++ stack.
    while (!releasing_.empty()) {
        PickleNode* x = releasing_.back();
        releasing_.pop_back();
        auto let_go = [this](PickleNode* child) {
            if (child && child->refs != kHeldForGood && !--child->refs) releasing_.push_back(child);
        };
        for (PickleNode* c : x->items) let_go(c);
        for (PickleNode* c : x->setitems) let_go(c);
        let_go(x->func);
        let_go(x->args);
        let_go(x->kwargs);
        let_go(x->state);
        // The refund must equal what was charged for the node, its value and its item slots. It is
        // worked out from the node's fields, so it has to come before reset() empties them.
        budget_.refund(node_cost(x->kind) + value_cost(x->value.ptr()) + kSlot * (x->items.size() + x->setitems.size()));
        reset(x);
        free_.push_back(x);
    }
}

// Drops items taken off the stack.
void PickleTree::discard(std::vector<PickleNode*>& items) {
    budget_.refund(kSlot * items.size());
    for (PickleNode* n : items) drop(n);
    items.clear();
}

const char* PickleTree::take(size_t n) {
    // Compares with the bytes that remain; forming pos_ + n first could overflow for a large n.
    if (static_cast<size_t>(end_ - pos_) < n) truncated();
    const char* p = pos_;
    pos_ += n;
    return p;
}

// Returns the text up to the next newline and moves past the newline, which is not part of the
// result. Input without one counts as truncated.
std::string PickleTree::line() {
    const void* nl = std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_));
    if (!nl) truncated();
    const char* stop = static_cast<const char*>(nl);
    std::string s(pos_, stop);
    pos_ = stop + 1;
    return s;
}

[[noreturn]] void PickleTree::underflow() {
    // Only the items above the latest mark are in stack_. If it is empty while a mark is open, the
    // opcode tried to reach below that mark, and the message says so.
    unpickling_error(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found");
}

// The top of the stack; the caller takes over the stack's hold on it.
PickleNode* PickleTree::pop() {
    if (stack_.empty()) underflow();
    PickleNode* n = stack_.back();
    stack_.pop_back();
    budget_.refund(kSlot);
    return n;
}

PickleNode* PickleTree::top() {
    if (stack_.empty()) underflow();
    return stack_.back();
}

// Returns the items pushed since the latest mark and brings back the stack saved below it. The
// caller takes over the holds on the items as well as their charged slots.
std::vector<PickleNode*> PickleTree::pop_mark() {
    if (marks_.empty()) unpickling_error("could not find MARK");
    std::vector<PickleNode*> items;
    items.swap(stack_);
    stack_ = std::move(marks_.back());
    marks_.pop_back();
    budget_.refund(sizeof(stack_));
    return items;  // their slots stay charged: they move into a node, or are discarded
}

PickleNode* PickleTree::memo_get(unsigned long long key) {
    PickleNode* found = nullptr;
    // A key below the dense size has its entry in the vector; memo_put moves an entry out of the
    // map when the vector reaches its key, so no key is in both.
    if (key < memo_dense_.size()) {
        found = memo_dense_[key];
    } else {
        auto it = memo_.find(key);
        if (it != memo_.end()) found = it->second;
    }
    if (!found) unpickling_error("Memo value not found at index " + std::to_string(key));
    hold(found);
    return found;
}

// Keys that arrive as 0, 1, 2 fill the vector. A key 5 put while the vector has 3 entries goes to
// the map, and moves over if 5 is put again once the vector has 5 entries. A key far ahead thus
// costs one map entry, not a vector of that length.
void PickleTree::memo_put(unsigned long long key) {
    PickleNode* value = top();
    PickleNode** slot;
    if (key < kDenseMemo && key <= memo_dense_.size()) {  // grows by one: no claim makes it large
        if (key == memo_dense_.size()) {
            budget_.charge(kSlot);
            memo_dense_.push_back(nullptr);
            auto held = memo_.find(key);  // put before the dense memo reached it
            if (held != memo_.end()) {
                memo_dense_[key] = held->second;
                memo_.erase(held);
                budget_.refund(kMemoEntry);
            }
        }
        slot = &memo_dense_[key];
    } else {
        auto it = memo_.find(key);
        if (it == memo_.end()) {
            budget_.charge(kMemoEntry);
            it = memo_.emplace(key, nullptr).first;
        }
        slot = &it->second;
    }
    // The new hold comes before the old value is dropped: storing the same node again under its
    // key would otherwise release it when the memo was its last holder.
    hold(value);
    if (*slot) drop(*slot);
    else ++memo_count_;
    *slot = value;
}

PickleNode* PickleTree::global(std::string module, std::string name) {
    if (protocol_ < 3) {
        // Python 2 names, as the standard unpickler maps them.
        py::object m = py::str(module), n = py::str(name);
        py::object key = py::make_tuple(m, n);
        py::handle names = lib::compat_pickle().NAME_MAPPING(), imports = lib::compat_pickle().IMPORT_MAPPING();
        // A match on module and name together wins over one on the module alone: __builtin__ with
        // xrange becomes builtins with range, while cPickle with any name that has no entry of its
        // own becomes pickle.
        if (contains(names, key)) {
            py::tuple mapped = names[key];
            module = mapped[0].cast<std::string>();
            name = mapped[1].cast<std::string>();
        } else if (contains(imports, m)) {
            module = py::object(imports[m]).cast<std::string>();
        }
    }
    PickleNode* g = make(PickleNode::Global);
    g->module = std::move(module);
    g->name = std::move(name);
    return g;
}

void PickleTree::read() {
    using K = PickleNode::Kind;
    auto text_of = [](const std::string& s) { return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict")); };
    auto utf8 = [](const char* p, size_t n) { return steal(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogatepass")); };
    auto sized = [this](size_t width) -> size_t {
        // Reads a length prefix and returns it only if that many bytes remain, so the take() that
        // follows cannot fail and nothing is sized from an unchecked claim.
        uint64_t n = little(take(width), width);
        if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) unpickling_error("a length beyond the system's maximum size");
        if (n > static_cast<uint64_t>(end_ - pos_)) truncated();  // claimed, not held: refused before allocating
        return static_cast<size_t>(n);
    };
    auto bytes_node = [&](size_t n, bool is_mutable) {
        PickleNode* b = make(K::Bytes);
        // Points into the input instead of copying, so a large bytes value costs no more than its
        // node.
        b->data = take(n);
        b->size = n;
        b->mutable_bytes = is_mutable;
        push(b);
    };
    // `items` must arrive with their slots already charged, as pop_mark leaves them; only the new
    // node and its own stack slot are charged here.
    auto container = [&](K kind, std::vector<PickleNode*> items) {
        PickleNode* c = make(kind);
        c->items = std::move(items);
        push(c);
    };
    for (;;) {
        unsigned char op = static_cast<unsigned char>(*take(1));
        switch (op) {
            case 0x80: {  // PROTO
                int proto = static_cast<unsigned char>(*take(1));
                if (proto > 5) raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(proto));
                protocol_ = proto;
                break;
            }
            case 0x95: sized(8); break;  // FRAME: a hint; its bytes are read as they come
            // root_ takes over the stack's hold. Reading stops here: bytes after the STOP opcode
            // are not looked at, and items left on the stack stay with the node store.
            case '.': root_ = pop(); return;
            case '(':
                // Each mark saves a whole vector for a single byte of input, so it is charged like
                // other memory; pop_mark refunds it.
                budget_.charge(sizeof(stack_));
                marks_.push_back(std::move(stack_));
                stack_.clear();
                break;
            case '0':
                // With nothing above the latest mark, POP removes the mark itself, as the standard
                // unpickler does. pop_mark then returns an empty list and the saved stack is
                // current again.
                if (!stack_.empty()) {
                    drop(pop());
                } else if (!marks_.empty()) {
                    std::vector<PickleNode*> items = pop_mark();
                    discard(items);
                } else {
                    underflow();
                }
                break;
            case '1': {
                std::vector<PickleNode*> items = pop_mark();
                discard(items);
                break;
            }
            case '2': {
                PickleNode* n = top();
                // Both stack slots refer to one node, so a later change through either is seen
                // through the other, as with one Python object.
                hold(n);
                push(n);
                break;
            }
            case 'N': push(shared(none_, Py_None)); break;
            case 0x88: push(shared(true_, Py_True)); break;
            case 0x89: push(shared(false_, Py_False)); break;
            case 'I': {  // C's base-0 parse, then int(text, 0); a two-character 0 or 1 is a bool
                std::string s = line();
                if (s.empty()) truncated();
                errno = 0;
                char* stop = nullptr;
                long x = std::strtol(s.c_str(), &stop, 0);
                // "I01" gives True, but "I1" gives the int 1, since only two-character texts are
                // bools. A number too large for long sets errno, and one strtol cannot read to the
                // end leaves *stop; Python's parser then decides.
                if (errno || *stop != '\0') {
                    PyObject* v = PyLong_FromString(s.c_str(), nullptr, 0);
                    if (!v) {
                        PyErr_Clear();
                        raise(PyExc_ValueError, "could not convert string to int");
                    }
                    push(value(steal(v)));
                } else if (s.size() == 2 && (x == 0 || x == 1)) {
                    push(x == 1 ? shared(true_, Py_True) : shared(false_, Py_False));
                } else {
                    push(value(steal(PyLong_FromLong(x))));
                }
                break;
            }
            case 'L': {  // int(text, 0), without its L
                std::string s = line();
                if (s.empty()) truncated();
                if (s.back() == 'L') s.pop_back();
                push(value(steal(PyLong_FromString(s.c_str(), nullptr, 0))));
                break;
            }
            case 'J': {
                uint32_t u = static_cast<uint32_t>(little(take(4), 4));
                // The cast through int32_t restores the sign: four bytes of ff read as 4294967295
                // and become -1.
                push(value(steal(PyLong_FromLong(static_cast<int32_t>(u)))));
                break;
            }
            case 'K': {
                unsigned char v = static_cast<unsigned char>(*take(1));
                // There is one slot for each of the 256 values of the byte. The node is made and
                // charged on first use; after that a use costs only its stack slot.
                PickleNode*& slot = small_ints_[v];
                if (!slot) slot = value(steal(PyLong_FromLong(v)));
                hold(slot);
                push(slot);
                break;
            }
            case 'M': push(value(steal(PyLong_FromLong(static_cast<long>(little(take(2), 2)))))); break;
            case 0x8a:
            case 0x8b: {  // LONG1, LONG4
                size_t width = op == 0x8a ? 1 : 4;
                const char* p = take(width);
                uint64_t n = little(p, width);
                if (width == 4 && (n & 0x80000000u)) unpickling_error("LONG pickle has negative byte count");
                if (n > static_cast<uint64_t>(end_ - pos_)) truncated();
                const char* digits = take(static_cast<size_t>(n));
                // The last two arguments mean little-endian and signed: the byte ff is -1, while
                // ff 00 is 255. Zero bytes give 0.
                push(value(steal(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(digits),
                                                       static_cast<size_t>(n), 1, 1))));
                break;
            }
            case 'F': {
                std::string s = line();
                double d = PyOS_string_to_double(s.c_str(), nullptr, PyExc_OverflowError);
                // -1.0 is both a valid result and the error mark, so the error indicator must be
                // asked too.
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                push(value(steal(PyFloat_FromDouble(d))));
                break;
            }
            case 'G': {
                const char* p = take(8);
                unsigned char b[8];
                // The pickle stores the double with its highest byte first; reversing the bytes
                // gives the order of a little-endian machine, so 3f f0 and six zero bytes become
                // 1.0.
                for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(p[7 - i]);
                double d;
                std::memcpy(&d, b, 8);
                push(value(steal(PyFloat_FromDouble(d))));
                break;
            }
            case 'S': {
                std::string s = line();
                if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"'))
                    unpickling_error("the STRING opcode argument must be quoted");
                py::object raw = steal(PyBytes_DecodeEscape(s.data() + 1, static_cast<Py_ssize_t>(s.size() - 2),
                                                            nullptr, 0, nullptr));
                // The text between the quotes has its backslash escapes decoded to bytes first; a
                // byte of 80 or above then fails the strict ASCII decoding.
                push(value(ascii_text(raw)));
                break;
            }
            case 'T':
            case 'U': {
                size_t n;
                if (op == 'T') {
                    uint64_t u = little(take(4), 4);
                    // This length is signed in the format, so a set top bit is reported as a
                    // negative count and not as a truncated pickle.
                    if (u & 0x80000000u) unpickling_error("BINSTRING pickle has negative byte count");
                    if (u > static_cast<uint64_t>(end_ - pos_)) truncated();
                    n = static_cast<size_t>(u);
                } else {
                    n = sized(1);
                }
                const char* p = take(n);
                py::object raw = steal(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
                push(value(ascii_text(raw)));
                break;
            }
            case 'V': {
                std::string s = line();
                push(value(steal(PyUnicode_DecodeRawUnicodeEscape(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr))));
                break;
            }
            case 'X': { size_t n = sized(4); push(value(utf8(take(n), n))); break; }
            case 0x8c: { size_t n = sized(1); push(value(utf8(take(n), n))); break; }
            case 0x8d: { size_t n = sized(8); push(value(utf8(take(n), n))); break; }
            case 'B': bytes_node(sized(4), false); break;
            case 'C': bytes_node(sized(1), false); break;
            case 0x8e: bytes_node(sized(8), false); break;
            case 0x96: bytes_node(sized(8), true); break;
            case ']': container(K::List, {}); break;
            case '}': container(K::Dict, {}); break;
            case ')':
                if (!empty_tuple_) empty_tuple_ = make(K::Tuple);  // the tree holds it, and so does every user
                hold(empty_tuple_);
                push(empty_tuple_);
                break;
            case 0x8f: container(K::Set, {}); break;
            case 'l': container(K::List, pop_mark()); break;
            case 't': container(K::Tuple, pop_mark()); break;
            case 0x91: container(K::FrozenSet, pop_mark()); break;
            case 'd': {
                // The items alternate key, value, key, value. A key that occurs twice stays twice,
                // in order; nothing is merged while reading.
                std::vector<PickleNode*> items = pop_mark();
                if (items.size() % 2) unpickling_error("odd number of items for DICT");
                container(K::Dict, std::move(items));
                break;
            }
            case 0x85:
            case 0x86:
            case 0x87: {
                // The opcode gives the length: 0x86 - 0x84 is a tuple of 2. The items keep their
                // charged slots as they move from the stack into the tuple.
                size_t n = op - 0x84u;
                if (stack_.size() < n) underflow();
                std::vector<PickleNode*> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
                stack_.resize(stack_.size() - n);
                container(K::Tuple, std::move(items));
                break;
            }
            case 'a': {
                // A refusal below leaves the popped node without a drop. That is fine on every
                // error path here, because the node store resets its nodes whatever their counts.
                PickleNode* item = pop();
                PickleNode* target = top();
                // A Call or Object node may stand for something that takes appended items, so they
                // are recorded on it; nothing is applied while reading.
                if (target->kind != K::List && target->kind != K::Call && target->kind != K::Object)
                    refuse_pickle("items for an object that is not a list");
                add(target->items, item);
                break;
            }
            case 'e': {
                std::vector<PickleNode*> items = pop_mark();
                PickleNode* target = top();
                if (target->kind != K::List && target->kind != K::Call && target->kind != K::Object)
                    refuse_pickle("items for an object that is not a list");
                // Plain insert and not add(): the slots were charged when the items were pushed,
                // and pop_mark left them charged.
                target->items.insert(target->items.end(), items.begin(), items.end());
                break;
            }
            case 's': {
                PickleNode* v = pop();
                PickleNode* k = pop();
                PickleNode* target = top();
                if (target->kind == K::Dict) {
                    add(target->items, k);
                    add(target->items, v);
                } else if (target->kind == K::Call || target->kind == K::Object) {
                    // A Call or Object keeps its key and value pairs apart from appended items,
                    // since one object can be given both.
                    add(target->setitems.vec(), k);
                    add(target->setitems.vec(), v);
                } else {
                    refuse_pickle("items for an object that is not a mapping");
                }
                break;
            }
            case 'u': {
                std::vector<PickleNode*> items = pop_mark();
                if (items.size() % 2) unpickling_error("odd number of items for SETITEMS");
                PickleNode* target = top();
                std::vector<PickleNode*>* into = nullptr;
                if (target->kind == K::Dict) into = &target->items;
                else if (target->kind == K::Call || target->kind == K::Object) into = &target->setitems.vec();
                else refuse_pickle("items for an object that is not a mapping");
                into->insert(into->end(), items.begin(), items.end());
                break;
            }
            case 0x90: {
                std::vector<PickleNode*> items = pop_mark();
                PickleNode* target = top();
                if (target->kind != K::Set) refuse_pickle("items for an object that is not a set");
                target->items.insert(target->items.end(), items.begin(), items.end());
                break;
            }
            case 'b': {
                PickleNode* state = pop();
                PickleNode* target = top();
                if (target->kind != K::Call && target->kind != K::Object)
                    refuse_pickle("a state for an object that the answer did not make");
                // The node has one place for a state. Overwriting it would lose the first state
                // and leave its hold uncounted for.
                if (target->state) refuse_pickle("a second state for one object");
                target->state = state;
                break;
            }
            case 'c': {
                std::string module = line();
                std::string name = line();
                text_of(module);  // the standard unpickler's check: UTF-8 names
                text_of(name);
                push(global(std::move(module), std::move(name)));
                break;
            }
            case 0x93: {
                PickleNode* name = pop();
                PickleNode* module = pop();
                if (module->kind != K::Value || name->kind != K::Value || !PyUnicode_CheckExact(module->value.ptr()) ||
                    !PyUnicode_CheckExact(name->value.ptr()))
                    unpickling_error("STACK_GLOBAL requires str");
                // global() receives copies of both texts, so the two nodes can be dropped
                // afterwards even if that frees their strings.
                PickleNode* g = global(pickle_text(module->value, "a global's module"), pickle_text(name->value, "a global's name"));
                drop(name);
                drop(module);
                push(g);
                break;
            }
            case 'R': {
                PickleNode* args = pop();
                PickleNode* func = pop();
                // Only the arguments are checked. `func` is stored whatever kind of node it is,
                // and the call remains a description.
                if (args->kind != K::Tuple) refuse_pickle("a call whose arguments are not a tuple");
                PickleNode* call = make(K::Call);
                call->func = func;
                call->args = args;
                push(call);
                break;
            }
            case 0x81:
            case 0x92: {
                PickleNode* kwargs = op == 0x92 ? pop() : nullptr;
                PickleNode* args = pop();
                PickleNode* cls = pop();
                if (args->kind != K::Tuple || (kwargs && kwargs->kind != K::Dict))
                    refuse_pickle("a new object whose arguments are not a tuple");
                PickleNode* obj = make(K::Object);
                obj->func = cls;
                obj->args = args;
                obj->kwargs = kwargs;
                push(obj);
                break;
            }
            case 'o': {
                std::vector<PickleNode*> items = pop_mark();
                if (items.empty()) underflow();
                PickleNode* obj = make(K::Object);
                obj->func = items.front();
                // The first item becomes the class, held by a field and not by an item slot, so
                // its slot is refunded; the others keep theirs as they move into the argument
                // tuple.
                budget_.refund(kSlot);
                obj->args = make(K::Tuple);
                obj->args->items.assign(items.begin() + 1, items.end());
                push(obj);
                break;
            }
            case 'i': {
                // Tested before the two lines are read, so that a missing mark is the error
                // reported even if the names are bad too.
                if (marks_.empty()) unpickling_error("could not find MARK");
                std::string module = line();
                std::string name = line();
                ascii_text(py::bytes(module));  // the standard unpickler's check: ASCII names
                ascii_text(py::bytes(name));
                PickleNode* cls = global(std::move(module), std::move(name));
                PickleNode* obj = make(K::Object);
                obj->func = cls;
                obj->args = make(K::Tuple);
                obj->args->items = pop_mark();
                push(obj);
                break;
            }
            case 'p': {
                std::string s = line();
                if (s.empty()) truncated();
                // Called only for its check: an empty stack is reported before a malformed index.
                top();
                py::object key = steal(PyLong_FromString(s.c_str(), nullptr, 10));
                if (compare(key, py::int_(0), Py_LT)) raise(PyExc_ValueError, "negative PUT argument");
                unsigned long long k = PyLong_AsUnsignedLongLong(key.ptr());
                // An index beyond 64 bits raises Python's OverflowError here, whereas the GET
                // opcode reports such an index, or a negative one, as a memo value that was not
                // found.
                if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
                memo_put(k);
                break;
            }
            case 'q': memo_put(static_cast<unsigned char>(*take(1))); break;
            case 'r': memo_put(little(take(4), 4)); break;
            // The index is the number of different keys stored so far: after puts under 0 and 1 it
            // is 2. Putting again under a key in use does not raise the count.
            case 0x94: memo_put(memo_count_); break;
            case 'g': {
                std::string s = line();
                if (s.empty()) truncated();
                py::object key = steal(PyLong_FromString(s.c_str(), nullptr, 10));
                unsigned long long k = PyLong_AsUnsignedLongLong(key.ptr());
                if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    unpickling_error("Memo value not found at index " + s);
                }
                push(memo_get(k));
                break;
            }
            case 'h': push(memo_get(static_cast<unsigned char>(*take(1)))); break;
            case 'j': push(memo_get(little(take(4), 4))); break;
            case 'P':
            case 'Q': refuse_pickle("a persistent id"); break;
            case 0x82:
            case 0x83:
            case 0x84: refuse_pickle("an extension code"); break;
            case 0x97:
            case 0x98: refuse_pickle("an out-of-band buffer"); break;
            default: {
                char shown[8];
                // A printable byte is shown as itself and any other in hex: a zero byte gives
                // \x00, four characters that fit the buffer with their terminator.
                std::snprintf(shown, sizeof shown, op >= 0x20 && op < 0x7f ? "%c" : "\\x%02x", op);
                unpickling_error(std::string("invalid load key, '") + shown + "'.");
            }
        }
    }
}

}  // namespace kv
