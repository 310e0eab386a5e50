// Python binding: converts arguments and results and forwards to NimbrelReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbrel_reader.h"
#include "pml_columns.h"
#include "pml_filter_core.h"
#include "pml_format.h"

namespace py = pybind11;

namespace {

// A str from UTF-8 bytes. Texts from a log may hold an unpaired surrogate
// (encoded as its own three-byte sequence) or, in single-byte paths, bytes that
// are not UTF-8 at all; such a text comes back through "surrogatepass" or, failing
// that, "surrogateescape" instead of costing the caller the whole call.
py::object to_str(const char* data, size_t size) {
    // Strict decoding comes first, so valid UTF-8 costs one call; each fallback runs only on a
    // failure.
    const auto n = static_cast<Py_ssize_t>(size);
    PyObject* s = PyUnicode_DecodeUTF8(data, n, nullptr);
    if (!s) {
        // The failed strict decode leaves a UnicodeDecodeError set. It is cleared so the retry
        // starts with no pending exception and the old one does not surface later.
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(data, n, "surrogatepass");
    }
    if (!s) {
        PyErr_Clear();
        // "surrogateescape" maps each undecodable byte to a lone surrogate in U+DC80..U+DCFF, so
        // any byte sequence decodes.
        s = PyUnicode_DecodeUTF8(data, n, "surrogateescape");
    }
    // Reached only when all three decodes fail, for example on exhausted memory; the exception is
    // still set for error_already_set to take.
    if (!s) throw py::error_already_set();
    // The decode returned a new reference, which the py::object now owns.
    return py::reinterpret_steal<py::object>(s);
}
py::object to_str(const std::string& s) { return to_str(s.data(), s.size()); }
py::object to_str(std::string_view s) { return to_str(s.data(), s.size()); }

// One Python str per distinct text within a call. Process and module texts
// view a shared pool, so a crafted table that names one long text from
// thousands of records yields one str, not thousands. `by_view` keys texts by
// where they lie (the pool's texts), `by_content` by their bytes (the copies
// in event rows).
class StrCache {
public:
    // Keyed by address and length, not bytes: two equal texts at different places get two strs.
    // The pool must stay put for the cache's lifetime.
    py::object by_view(std::string_view s) { return get(view_strs_, ViewKey{s.data(), s.size()}, s); }
    // The map keeps the string_view itself as its key, so the viewed bytes must outlive the cache.
    py::object by_content(std::string_view s) { return get(content_strs_, s, s); }

private:
    struct ViewKey {
        const char* data;
        size_t size;
        // Identity, not content: equal bytes elsewhere in memory count as a different key.
        bool operator==(const ViewKey& o) const { return data == o.data && size == o.size; }
    };
    struct ViewKeyHash {
        size_t operator()(const ViewKey& k) const {
            // The address hash is scaled by 31 before the length hash is added, so one address
            // with two lengths usually hashes apart.
            return std::hash<const void*>()(k.data) * 31 + std::hash<size_t>()(k.size);
        }
    };
    template <typename Map, typename Key>
    py::object get(Map& map, const Key& key, std::string_view s) {
        // Every empty text, whatever its key, shares one str made on first need. Empty views are
        // never stored in either map.
        if (s.empty()) {
            if (!empty_) empty_ = to_str(s);
            return empty_;
        }
        auto it = map.find(key);
        // A hit hands out another reference to the same immutable str.
        if (it != map.end()) return it->second;
        py::object str = to_str(s);
        // Stored only after to_str succeeded, so a failing decode leaves no entry behind.
        map.emplace(key, str);
        return str;
    }

    py::object empty_;
    std::unordered_map<ViewKey, py::object, ViewKeyHash> view_strs_;
    std::unordered_map<std::string_view, py::object> content_strs_;
};

// PyDict_SetItem takes its own references to key and value; the caller's objects stay owned by the
// caller.
void dict_set(PyObject* d, PyObject* key, const py::object& value) {
    if (PyDict_SetItem(d, key, value.ptr()) != 0) throw py::error_already_set();
}

py::dict new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// PyList_New(n) makes n empty (NULL) slots; callers that pass a size must fill every slot with
// PyList_SET_ITEM before the list reaches Python code. With 0 the list is grown by append.
py::list new_list(Py_ssize_t reserve = 0) {
    PyObject* l = PyList_New(reserve);
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Covers the full unsigned 64-bit range; Python ints have no upper bound.
py::object u64(uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object i64(int64_t v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A list of Python ints as 64-bit integers, and back.
std::vector<int64_t> to_int64_vector(const py::list& items) {
    // A non-int element, or an int outside the int64 range, raises a cast error and ends the
    // conversion.
    std::vector<int64_t> out;
    out.reserve(items.size());
    for (py::handle h : items) out.push_back(h.cast<int64_t>());
    return out;
}
// Each slot takes the reference released from i64 (PyList_SET_ITEM steals it). If i64 throws
// partway, the list is destroyed with its unfilled NULL slots, which list deallocation tolerates.
py::list to_int_list(const std::vector<int64_t>& values) {
    py::list out = new_list(static_cast<Py_ssize_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), i64(values[i]).release().ptr());
    return out;
}

// Any element that does not cast to a string raises a cast error.
std::vector<std::string> to_string_vector(const py::list& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (py::handle h : items) out.push_back(h.cast<std::string>());
    return out;
}

// depth counts levels from the root, which is 1. Leaf errors from casts surface as cast errors,
// structural errors as ValueError.
RawFilterNode parse_filter_tree_at(const py::handle& obj, int depth) {
    // Refused before anything recursive runs on it: the parse, the
    // compilation and every evaluation walk the tree on the stack.
    if (depth > kMaxFilterTreeDepth)
        throw py::value_error("Filter tree is nested too deeply (more than " + std::to_string(kMaxFilterTreeDepth) +
                              " levels)");
    RawFilterNode node;
    if (obj.is_none()) throw py::value_error("Unexpected None in filter tree node");
    // A dict is a combinator node; lists and tuples are leaves.
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        // An empty dict is refused here as well, so *d.begin() below always has an item.
        if (d.size() != 1) throw py::value_error("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        // Owned references, and a copy of a child list: str() of a key runs
        // Python code, which may change the tree while it is being read.
        auto item = *d.begin();
        // Borrowed and then held: the key and value stay alive even if str(key) removes them from
        // the dict.
        const py::object key_obj = py::reinterpret_borrow<py::object>(item.first);
        const py::object value = py::reinterpret_borrow<py::object>(item.second);
        // Case is ignored, and any key object is run through str(): "and" and "And" both become
        // AND.
        const std::string key = pml_pre::to_upper(py::str(key_obj).cast<std::string>());
        if (key == "AND" || key == "OR") {
            // Only a list is accepted here; a tuple of children is refused, although leaves accept
            // tuples.
            if (!PyList_Check(value.ptr())) throw py::value_error("'" + key + "' value must be a list");
            // A tuple snapshot, so Python code that runs during child parsing cannot resize the
            // list being iterated.
            const py::tuple children = py::tuple(py::reinterpret_borrow<py::list>(value));
            // For example {"OR": [leaf]} is refused; a single rule needs no combinator.
            if (children.size() < 2) throw py::value_error("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(children.size());
            // Each child is parsed one level deeper, so the depth limit counts the longest
            // root-to-leaf path.
            for (py::handle child : children) node.children.push_back(parse_filter_tree_at(child, depth + 1));
            return node;
        }
        if (key == "NOT") {
            node.type = RawFilterNode::NOT;
            // NOT takes one node directly, not a list of nodes: {"NOT": ["pid", "is", 4]} negates
            // that three-element leaf.
            node.children.push_back(parse_filter_tree_at(value, depth + 1));
            return node;
        }
        throw py::value_error("Unknown filter key: '" + key + "'. Expected 'AND', 'OR', or 'NOT'");
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::sequence leaf = py::reinterpret_borrow<py::sequence>(obj);
        const size_t n = leaf.size();
        // For example a two-element ["pid", 4] is refused with "got 2".
        if (n != 3) throw py::value_error("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
        node.type = RawFilterNode::LEAF;
        // Field and operator must be strings; another type raises a cast error rather than
        // ValueError.
        node.field_name = leaf[0].cast<std::string>();
        node.op = leaf[1].cast<std::string>();
        py::object value = leaf[2];
        // Tested before PyLong_Check because bool subclasses int; otherwise True would become the
        // number 1.
        if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            // An int outside int64 raises a cast error. value_num as a double loses exactness
            // above 2^53.
            const auto v = value.cast<int64_t>();
            node.value_is_num = true;
            node.value_num = static_cast<double>(v);
            node.value_str = std::to_string(v);
        } else if (PyFloat_Check(value.ptr())) {
            const double v = value.cast<double>();
            node.value_is_num = true;
            node.value_num = v;
            char buf[512];
            // "%f" always gives six decimals: 1.5 becomes "1.500000". The largest double prints
            // about 309 integer digits plus the decimals, which fits in 512 bytes.
            std::snprintf(buf, sizeof buf, "%f", v);
            node.value_str = buf;
        } else {
            // Any other value must cast to a string; a list, for example, raises a cast error
            // here.
            node.value_str = value.cast<std::string>();
        }
        return node;
    }
    throw py::value_error("Filter element must be a dict, list, or tuple");
}

}  // namespace

// The root starts at depth 1, so at most kMaxFilterTreeDepth levels, the root included, are
// accepted.
RawFilterNode parse_filter_tree(const py::handle& obj) { return parse_filter_tree_at(obj, 1); }


// ---------------------------------------------------------------- columns

namespace {

// Follows the Arrow C data interface: a consumer that moved the struct out sets release to null,
// so only an unconsumed schema is released. The struct itself came from new and is always deleted.
void release_schema_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (s && s->release) s->release(s);
    delete s;
}

void release_array_capsule(PyObject* capsule) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (a && a->release) a->release(a);
    delete a;
}

void release_stream_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (s && s->release) s->release(s);
    delete s;
}

// The schema is filled before wrapping. If the capsule cannot be made, the filled schema is
// released and freed here, since no capsule destructor will run.
py::capsule schema_capsule(const ColumnScan& scan) {
    auto* s = new ArrowSchema();
    scan.schema(s);
    PyObject* c = PyCapsule_New(s, "arrow_schema", release_schema_capsule);
    if (!c) {
        s->release(s);
        delete s;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::capsule>(c);
}

}  // namespace

// A column scan seen from Python. Waiting for a batch happens without the
// interpreter lock, in short slices between which pending signals are run,
// so that Ctrl-C ends a read at once.
class PyColumnScan {
public:
    // owner_ holds the Python reader object, which keeps reader_ (owned by that object) valid for
    // this scan's lifetime.
    PyColumnScan(py::object owner, const NimbrelReader* reader, std::unique_ptr<ColumnScan> scan)
        : owner_(std::move(owner)), reader_(reader), scan_(std::move(scan)) {}

    // Python deletes the object with the lock held; it is dropped around the reset so the scan's
    // threads can be joined without holding it.
    ~PyColumnScan() {
        py::gil_scoped_release release;  // the workers finish their event without the lock
        scan_.reset();
    }

    py::capsule schema() const { return schema_capsule(*scan_); }

    // The next batch as an "arrow_array" capsule, or None after the last.
    py::object next_batch() {
        check_open();
        auto array = std::make_unique<ArrowArray>();
        // raise is true, so an interrupt surfaces here as KeyboardInterrupt after the scan is
        // cancelled.
        if (!wait_next(array.get(), true)) return py::none();
        PyObject* c = PyCapsule_New(array.get(), "arrow_array", release_array_capsule);
        if (!c) {
            // The batch was filled, so its contents are released; the unique_ptr still deletes the
            // struct.
            array->release(array.get());
            throw py::error_already_set();
        }
        // Ownership passes to the capsule, whose destructor releases and deletes the array.
        array.release();
        return py::reinterpret_steal<py::object>(c);
    }

    // An "arrow_array_stream" capsule over the rest of this scan.
    static py::capsule stream(const py::object& self, const py::object& requested_schema) {
        (void)requested_schema;  // the schema is the one asked for through the fields
        // The scan is reached through self so the StreamState can hold a reference to the Python
        // object itself.
        auto& me = self.cast<PyColumnScan&>();
        me.check_open();
        auto* s = new ArrowArrayStream();
        s->get_schema = &PyColumnScan::stream_schema;
        s->get_next = &PyColumnScan::stream_next;
        s->get_last_error = &PyColumnScan::stream_error;
        s->release = &PyColumnScan::stream_release;
        // The stream keeps this scan, and through it the log, alive.
        s->private_data = new StreamState{self, &me, {}};
        PyObject* c = PyCapsule_New(s, "arrow_array_stream", release_stream_capsule);
        if (!c) {
            // stream_release frees the StreamState, and the struct is deleted. The lock is already
            // held, and gil_scoped_acquire nests.
            s->release(s);
            delete s;
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::capsule>(c);
    }

    py::list escaped_columns() const {
        py::list out = new_list();
        // One int per value reported by the scan's last_escaped().
        for (const int k : scan_->last_escaped()) out.append(py::int_(k));
        return out;
    }

    void cancel() { scan_->cancel(); }
    int64_t total() const { return scan_->total(); }
    int64_t position() const { return scan_->position(); }
    int64_t skipped_count() const { return scan_->skipped_count(); }
    py::list skipped() const {
        py::list out = new_list();
        // Each entry becomes a tuple of (int, str).
        for (const auto& [i, message] : scan_->skipped()) out.append(py::make_tuple(i64(i), to_str(message)));
        return out;
    }

private:
    // error holds the last failure's message. The pointer handed out by stream_error stays valid
    // until the next failing call or the release.
    struct StreamState {
        py::object self;
        PyColumnScan* scan;
        std::string error;
    };

    void check_open() const {
        // Closing the reader clears its snapshot, so every read after close() raises ValueError.
        if (!reader_->snapshot()) throw py::value_error("the log is closed");
    }

    // Waits for the next batch with the interpreter lock held on entry;
    // false at the end. An interrupt cancels the scan and is raised.
    bool wait_next(ArrowArray* out, bool raise) {
        // Only one consumer at a time, whether next_batch or an Arrow stream, pulls batches from
        // the scan.
        std::lock_guard<std::mutex> lock(consume_);
        for (;;) {
            ColumnScan::Status st;
            {
                py::gil_scoped_release release;
                // Each wait is bounded by the 50 passed to next; any status other than BATCH or
                // END means the slice ran out with no batch yet.
                st = scan_->next(out, 50);
            }
            if (st == ColumnScan::BATCH) return true;
            if (st == ColumnScan::END) return false;
            // Runs Python's signal handlers with the lock held; non-zero means a handler raised
            // and left the exception set.
            if (PyErr_CheckSignals() != 0) {
                scan_->cancel();
                if (raise) throw py::error_already_set();
                return false;
            }
        }
    }

    // The consumer may call this without the interpreter lock; it touches no Python object.
    // Exceptions cannot cross the C interface, so they become EIO plus a message.
    static int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
        auto* st = static_cast<StreamState*>(s->private_data);
        try {
            st->scan->scan_->schema(out);
            return 0;
        } catch (const std::exception& e) {
            st->error = e.what();
            return EIO;
        }
    }

    static int stream_next(ArrowArrayStream* s, ArrowArray* out) {
        auto* st = static_cast<StreamState*>(s->private_data);
        // Consumers may call from any thread without the lock, and wait_next expects it held on
        // entry.
        py::gil_scoped_acquire gil;
        // Set first so that every return, error paths included, leaves a released array rather
        // than stale contents.
        out->release = nullptr;
        try {
            st->scan->check_open();
            // Returning 0 with a released array is how the Arrow stream interface signals the end.
            if (!st->scan->wait_next(out, true)) out->release = nullptr;  // the end: a released array
            return 0;
        } catch (py::error_already_set& e) {
            // An interrupt: the consumer fails this read, and the interrupt
            // is raised again as soon as Python code runs.
            const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
            st->error = interrupted ? "interrupted" : e.what();
            if (interrupted) PyErr_SetInterrupt();
            return interrupted ? EINTR : EIO;
        } catch (const std::exception& e) {
            st->error = e.what();
            return EIO;
        }
    }

    // Null means no message, as the stream interface expects when no error occurred.
    static const char* stream_error(ArrowArrayStream* s) {
        auto* st = static_cast<StreamState*>(s->private_data);
        return st->error.empty() ? nullptr : st->error.c_str();
    }

    // Safe to call twice: the first call clears release, and the second returns at once. The lock
    // is taken because deleting the state drops a reference to a Python object.
    static void stream_release(ArrowArrayStream* s) {
        if (!s->release) return;
        {
            py::gil_scoped_acquire gil;
            delete static_cast<StreamState*>(s->private_data);
        }
        s->release = nullptr;
    }

    // Declared first, so it is destroyed last, after scan_ and reader_.
    py::object owner_;
    const NimbrelReader* reader_;
    std::unique_ptr<ColumnScan> scan_;
    std::mutex consume_;
};

// Lets Ctrl-C end a long native call: the core asks `keep_going()` on the
// calling thread every few milliseconds while its workers run without the
// interpreter lock; it takes the lock and runs Python's signal handlers, and
// an exception they raise (KeyboardInterrupt) is kept and raised by the
// binding once the core has stopped.
class SignalCheck {
public:
    // The lambda captures this, so the SignalCheck must outlive every use of the returned
    // callable.
    KeepGoing keep_going() {
        return [this] {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return true;
            // Constructing error_already_set fetches and clears the pending Python exception, so
            // the core's unwinding runs with no error set.
            error_.emplace();  // takes the raised exception
            return false;
        };
    }
    // Runs `call` without the interpreter lock; raises what a signal handler raised.
    template <typename Call>
    auto run(Call&& call) {
        // The release ends with the try block, so the handler below runs with the lock held again.
        // A FilterCancelled with no stored exception is rethrown unchanged.
        try {
            py::gil_scoped_release release;
            return call(keep_going());
        } catch (const FilterCancelled&) {
            // The stored KeyboardInterrupt, or whatever a handler raised, is raised instead of the
            // cancellation.
            if (error_) throw std::move(*error_);
            throw;
        }
    }

private:
    std::optional<py::error_already_set> error_;
};

// One part of a filter's matches (FilterMatches::parts), owned here and lent
// to Python as a read-only buffer of int64 (format "q") without a copy.
class MatchPart {
public:
    // The indices are moved in, not copied.
    explicit MatchPart(std::vector<int64_t> indices) : indices_(std::move(indices)) {}

    // The buffer points straight into indices_: 1 dimension, 8-byte items of format "q", stride 8,
    // read-only. A memoryview keeps the _MatchPart alive, which keeps the data valid.
    py::buffer_info buffer() {
        return py::buffer_info(indices_.data(), static_cast<py::ssize_t>(sizeof(int64_t)),
                               py::format_descriptor<int64_t>::format(), 1,
                               {static_cast<py::ssize_t>(indices_.size())},
                               {static_cast<py::ssize_t>(sizeof(int64_t))}, true);
    }
    size_t size() const { return indices_.size(); }

private:
    std::vector<int64_t> indices_;
};

class PyNimbrelReader {
public:
    // Errors raised while opening the file propagate to the Python constructor call.
    explicit PyNimbrelReader(const std::string& file_path) : reader_(std::make_unique<NimbrelReader>(file_path)) {}

    // reader_ itself stays allocated after close; readers that check the snapshot then refuse with
    // "the log is closed".
    void close() {
        // Without the lock: the decoding threads of column scans are waited for.
        py::gil_scoped_release release;
        if (reader_) reader_->close();
    }

    py::dict system_details() const {
        py::dict out = new_dict();
        // Every key and value becomes a str.
        for (const auto& [k, v] : reader_->system_details()) dict_set(out.ptr(), to_str(k).ptr(), to_str(v));
        return out;
    }

    uint32_t event_count() const { return reader_->event_count(); }

    py::list processes(int tz_offset_seconds) const {
        py::list out = new_list();
        const auto& table = reader_->process_table();
        if (table.empty()) return out;
        // The table is sorted through pointers, so the result lists processes in ascending
        // process_index whatever the table's own iteration order.
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) { return a->process_index < b->process_index; });
        // Order must match values[] below, entry for entry: 18 keys and 18 values.
        static const char* const kKeys[] = {
            "process_index", "pid",          "parent_pid", "parent_process_index", "authentication_id",
            "session",       "start_time",   "end_time",   "virtualized",          "is_64_bit",
            "integrity",     "user",         "process_name", "image_path",         "command_line",
            "company",       "version",      "description",
        };
        // Each key str is made once per call and shared by every process dict.
        std::vector<py::object> keys;
        for (const char* k : kKeys) keys.push_back(py::str(k));
        // One cache per call: equal pool texts, such as a user name shared by many processes,
        // become one str.
        StrCache texts;
        for (const PmlProcessInfo* p : sorted) {
            py::dict d = new_dict();
            // Times go through format_timestamp with the caller's offset; each other field becomes
            // an int, a bool or a cached str.
            const py::object values[] = {
                u64(p->process_index),
                u64(p->process_id),
                u64(p->parent_process_id),
                u64(p->parent_process_index),
                u64(p->authentication_id),
                u64(p->session_number),
                to_str(pml_fmt::format_timestamp(p->start_time, tz_offset_seconds)),
                to_str(pml_fmt::format_timestamp(p->end_time, tz_offset_seconds)),
                u64(p->is_virtualized),
                py::bool_(p->is_64bit),
                texts.by_view(p->integrity),
                texts.by_view(p->user),
                texts.by_view(p->process_name),
                texts.by_view(p->image_path),
                texts.by_view(p->command_line),
                texts.by_view(p->company),
                texts.by_view(p->version),
                texts.by_view(p->description),
            };
            for (size_t k = 0; k < keys.size(); ++k) dict_set(d.ptr(), keys[k].ptr(), values[k]);
            out.append(d);
        }
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const auto& table = reader_->process_table();
        auto it = table.find(process_index);
        // pybind11 turns std::out_of_range into IndexError.
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out = new_list();
        // Order must match values[] below: 7 keys, 7 values.
        static const char* const kKeys[] = {"base_address", "size", "path", "version", "company", "description",
                                            "timestamp"};
        std::vector<py::object> keys;
        for (const char* k : kKeys) keys.push_back(py::str(k));
        StrCache texts;
        for (const PmlModuleInfo& m : it->second.modules) {
            py::dict d = new_dict();
            const py::object values[] = {u64(m.base_address),       u64(m.size),
                                         texts.by_view(m.path),      texts.by_view(m.version),
                                         texts.by_view(m.company),   texts.by_view(m.description),
                                         u64(m.timestamp)};
            for (size_t k = 0; k < keys.size(); ++k) dict_set(d.ptr(), keys[k].ptr(), values[k]);
            out.append(d);
        }
        return out;
    }

    // None means no filter, so a null tree is passed. The tree is parsed with the lock held,
    // before the core runs without it.
    py::list filter_events(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        // The temporary SignalCheck lives until the end of the full expression, so it outlives the
        // call that uses its keep_going.
        const std::vector<int64_t> indices = SignalCheck().run([&](const KeepGoing& keep_going) {
            return reader_->filter_events(tree.get(), tz_offset_seconds, num_threads, keep_going);
        });
        return to_int_list(indices);
    }

    py::list filter_matches(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        FilterMatches matches = SignalCheck().run([&](const KeepGoing& keep_going) {
            return reader_->filter_matches(tree.get(), tz_offset_seconds, num_threads, keep_going);
        });
        py::list out = new_list();
        // Each part is moved into a heap _MatchPart, so the indices are never copied on their way
        // to Python.
        for (auto& part : matches.parts) out.append(py::cast(MatchPart(std::move(part))));
        return out;
    }

    int64_t filter_count(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        return SignalCheck().run([&](const KeepGoing& keep_going) {
            return reader_->filter_count(tree.get(), tz_offset_seconds, num_threads, keep_going);
        });
    }

    // Unlike the filter calls, this one runs the core with the interpreter lock held and without
    // signal checks. json.loads is looked up once per call.
    py::list read_events_batch(const py::list& indices, const py::list& select_fields, int tz_offset_seconds) const {
        const std::vector<EventOutput> rows =
            reader_->read_events_batch(to_int64_vector(indices), to_string_vector(select_fields), tz_offset_seconds);
        py::object loads = py::module_::import("json").attr("loads");

        // Sized up front; every slot is filled in row order below.
        py::list out = new_list(static_cast<Py_ssize_t>(rows.size()));
        // Every row has the same names in the same order: make each key once,
        // and note which columns hold process texts, which repeat from row to row.
        std::vector<py::object> keys;
        std::vector<bool> shared;
        // The layout is taken from the first row; with no rows, keys and shared stay empty and the
        // loop below does nothing.
        if (!rows.empty()) {
            const auto& registry = pml_pre::field_registry();
            for (const auto& [name, value] : rows.front()) {
                keys.push_back(to_str(name));
                auto it = registry.find(std::string(name));
                // Only fields in the registry whose id is_process_str_field accepts are
                // deduplicated; unknown names are not.
                shared.push_back(it != registry.end() && is_process_str_field(it->second.field_id));
            }
        }
        StrCache texts;
        for (size_t r = 0; r < rows.size(); ++r) {
            py::dict d = new_dict();
            const EventOutput& row = rows[r];
            for (size_t k = 0; k < row.size(); ++k) {
                const auto& [name, value] = row[k];
                // Index 0 is the string alternative. The cache keys view the rows' own bytes, and
                // rows, declared before texts, outlives the cache.
                if (shared[k] && value.index() == 0)
                    dict_set(d.ptr(), keys[k].ptr(), texts.by_content(std::get<std::string>(value)));
                else
                    dict_set(d.ptr(), keys[k].ptr(), to_python(name, value, loads));
            }
            // The dict's reference is released into the slot, which steals it.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), d.release().ptr());
        }
        return out;
    }

    // `where` a filter tree or None; `indices` a list or None.
    static py::object scan_columns(py::object self, const py::list& fields, const py::object& where,
                                   const py::object& indices, int tz_offset_seconds, int64_t batch_size, int threads,
                                   const std::string& zone, bool as_text, const py::object& csv_columns,
                                   bool csv_safe) {
        // Static and taking self as py::object, so the new scan can keep the reader's Python
        // object alive.
        auto& me = self.cast<PyNimbrelReader&>();
        std::vector<std::string> names;
        for (py::handle h : fields) names.push_back(h.cast<std::string>());
        std::unique_ptr<RawFilterNode> tree;
        if (!where.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(where));
        std::vector<int64_t> idx;
        const bool have_indices = !indices.is_none();
        // None passes a null pointer. An empty list passes an empty vector, which the core
        // receives as a different case.
        if (have_indices)
            for (py::handle h : indices.cast<py::list>()) idx.push_back(h.cast<int64_t>());
        CsvOptions csv;
        // With csv_columns None, CsvOptions keeps its defaults and csv_safe is ignored.
        if (!csv_columns.is_none()) {
            csv.enabled = true;
            csv.safe = csv_safe;
            for (py::handle h : csv_columns.cast<py::list>()) csv.columns.push_back(h.cast<int>());
        }
        SignalCheck signals;  // Ctrl-C ends the filter that runs first
        // The scan's setup, and any filter it runs first, happens without the lock and can be
        // ended by Ctrl-C.
        std::unique_ptr<ColumnScan> scan = signals.run([&](const KeepGoing& keep_going) {
            return me.reader_->scan_columns(names, tree.get(), have_indices ? &idx : nullptr, tz_offset_seconds,
                                            batch_size, threads, zone, as_text, csv, keep_going);
        });
        // take_ownership: the Python object deletes the PyColumnScan, so its destructor runs when
        // the last reference goes.
        return py::cast(new PyColumnScan(self, me.reader_.get(), std::move(scan)),
                        py::return_value_policy::take_ownership);
    }

    py::list decode_costs(const py::list& indices, const py::list& select_fields) const {
        return to_int_list(reader_->decode_costs(to_int64_vector(indices), to_string_vector(select_fields)));
    }

private:
    // The variant's alternatives by index: 0 string, 1 int64, 2 bool, and otherwise a vector of
    // uint64 frames.
    static py::object to_python(std::string_view name, const OutputValue& value, const py::object& loads) {
        switch (value.index()) {
            case 0: {
                const std::string& s = std::get<std::string>(value);
                py::object text = to_str(s);
                // Only "detail" texts bracketed as {...} are parsed: "{}" becomes an empty dict
                // without calling loads; '{"a": 1}' becomes {"a": 1}.
                if (name == "detail" && !s.empty() && s.front() == '{' && s.back() == '}') {
                    if (s.size() == 2) return new_dict();
                    // A new reference on success, null with an exception set on failure.
                    PyObject* parsed = PyObject_CallOneArg(loads.ptr(), text.ptr());
                    if (parsed) return py::reinterpret_steal<py::object>(parsed);
                    // A text that is not JSON stays a text; an interrupt
                    // (KeyboardInterrupt raised by a signal handler while
                    // loads ran) or exhausted memory ends the call.
                    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
                        throw py::error_already_set();
                    // Only ordinary exceptions, such as loads rejecting the text, reach here; they
                    // are dropped and the str is returned.
                    PyErr_Clear();
                }
                return text;
            }
            case 1: return i64(std::get<int64_t>(value));
            case 2: return py::bool_(std::get<bool>(value));
            default: {
                const auto& frames = std::get<std::vector<uint64_t>>(value);
                // Each frame becomes a Python int in a pre-sized list, one slot each.
                py::list l = new_list(static_cast<Py_ssize_t>(frames.size()));
                for (size_t i = 0; i < frames.size(); ++i)
                    PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), u64(frames[i]).release().ptr());
                return l;
            }
        }
    }

    std::unique_ptr<NimbrelReader> reader_;
};

PYBIND11_MODULE(_vellox, m) {
    m.doc() =
        "pybind11 binding of NimbrelReader, the native reader of Process Monitor logs.\n"
        "Provides PML file reading, filtering, and formatted event output.\n";

    // Internal: the module's one public type stays NimbrelReaderCore.
    py::class_<MatchPart>(m, "_MatchPart", py::buffer_protocol())
        .def_buffer(&MatchPart::buffer)
        .def("__len__", &MatchPart::size);

    // num_threads defaults to 0 in every filter call, and its meaning is left to the core.
    py::class_<PyNimbrelReader>(m, "NimbrelReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyNimbrelReader::close)
        .def("system_details", &PyNimbrelReader::system_details)
        .def("processes", &PyNimbrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyNimbrelReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyNimbrelReader::event_count)
        .def("filter_events", &PyNimbrelReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("filter_matches", &PyNimbrelReader::filter_matches, py::arg("filter_tree"),
             py::arg("tz_offset_seconds"), py::arg("num_threads") = 0)
        .def("filter_count", &PyNimbrelReader::filter_count, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("read_events_batch", &PyNimbrelReader::read_events_batch, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"))
        .def("decode_costs", &PyNimbrelReader::decode_costs, py::arg("indices"), py::arg("select_fields"))
        .def("scan_columns", &PyNimbrelReader::scan_columns, py::arg("fields"), py::arg("where"), py::arg("indices"),
             py::arg("tz_offset_seconds"), py::arg("batch_size"), py::arg("threads"), py::arg("zone"),
             py::arg("as_text") = false, py::arg("csv_columns") = py::none(), py::arg("csv_safe") = true);

    // No constructor is bound, so Python cannot create this type directly; instances come only
    // from scan_columns.
    py::class_<PyColumnScan>(m, "_ColumnScanCore")
        .def("schema", &PyColumnScan::schema)
        .def("next_batch", &PyColumnScan::next_batch)
        .def("__arrow_c_stream__", &PyColumnScan::stream, py::arg("requested_schema") = py::none())
        .def("escaped_columns", &PyColumnScan::escaped_columns)
        .def("cancel", &PyColumnScan::cancel)
        .def_property_readonly("total", &PyColumnScan::total)
        .def_property_readonly("position", &PyColumnScan::position)
        .def_property_readonly("skipped_count", &PyColumnScan::skipped_count)
        .def("skipped", &PyColumnScan::skipped);
}
