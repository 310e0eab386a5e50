// Python binding: converts arguments and results and forwards to NimbrelReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columns/columns.h"
#include "convert.h"
#include "errors.h"
#include "filter/scan.h"
#include "nimbrel_reader.h"
#include "text/detail_text.h"
#include "text/format.h"

using namespace nimbrel;

namespace py = pybind11;

using namespace nimbrel::py_convert;

// ---------------------------------------------------------------- columns

namespace {

// Capsule destructor for the schemas made by schema_capsule. Under the Arrow C data interface, a
// consumer that moves the schema out sets its release to null, so release is called only when it
// is still set. The heap struct itself is always deleted here, since the capsule owns it.
void release_schema_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (s && s->release) s->release(s);
    delete s;
}

// Same pattern for the batches handed out by next_batch: the array's own release runs only if no
// consumer took the array, and the struct allocated there is freed in every case.
void release_array_capsule(PyObject* capsule) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (a && a->release) a->release(a);
    delete a;
}

// Same pattern for the stream made by stream(). Its release is stream_release, which takes the
// interpreter lock to drop the StreamState.
void release_stream_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (s && s->release) s->release(s);
    delete s;
}

// Builds a fresh schema on the heap for each call. If the capsule cannot be made, no destructor
// will ever run, so the schema is released and freed here before the Python error is raised.
// reinterpret_steal adopts the one new reference PyCapsule_New returned.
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

// The package's exception classes (nimbrel_reader.errors), looked up once.
struct PackageErrors {
    // Each field holds a class object from nimbrel_reader.errors. set_error uses them as the
    // exception type, and filter_element_type is also called to build an instance.
    py::object invalid_log;
    py::object filter;
    py::object filter_element_type;
};

// The import runs once per process under a guard that is safe with the interpreter lock. Later
// calls return the stored objects. A failing import throws error_already_set out of the first
// call, which is the module init.
const PackageErrors& package_errors() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PackageErrors> storage;
    return storage
        .call_once_and_store_result([] {
            const py::module_ errors = py::module_::import("nimbrel_reader.errors");
            return PackageErrors{errors.attr("InvalidLogError"), errors.attr("FilterError"),
                                 errors.attr("FilterElementTypeError")};
        })
        .get_stored();
}

// The core's typed failures as the package's exceptions, each a subclass of
// the Python type the standard translation gives its C++ base.
void translate_typed_failures(std::exception_ptr failure) {
    // Rethrowing lets the catch clauses pick by C++ type. The first matching clause wins, and any
    // other exception leaves this function to reach the translators registered after it. A null
    // pointer is ignored.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const InvalidLog& e) {
        py::set_error(package_errors().invalid_log, e.what());
    } catch (const InvalidFilter& e) {
        py::set_error(package_errors().filter, e.what());
    } catch (const FilterRegexError& e) {
        py::set_error(package_errors().filter, e.what());
    } catch (const FilterElementTypeError& e) {
        const py::object& type = package_errors().filter_element_type;
        // The instance is built with both the message and element_type, and set as the exception
        // value, so Python code can read the element type from the raised error.
        py::set_error(type, type(e.what(), e.element_type));
    }
}

}  // namespace

// A column scan seen from Python. Waiting for a batch happens without the
// interpreter lock, in short slices between which pending signals are run,
// so that Ctrl-C ends a read at once.
class PyColumnScan {
public:
    // owner_ holds the Python reader object, so the NimbrelReader that reader_ points into lives
    // at least as long as this scan.
    PyColumnScan(py::object owner, const NimbrelReader* reader, std::unique_ptr<ColumnScan> scan)
        : owner_(std::move(owner)), reader_(reader), scan_(std::move(scan)) {}

    // The release guard is local to this body. The scan is therefore destroyed without the lock,
    // but owner_, a member destroyed after the body, drops its reference with the lock held again.
    ~PyColumnScan() {
        py::gil_scoped_release release;  // the workers finish their event without the lock
        scan_.reset();
    }

    // Each call yields a new capsule holding its own schema.
    py::capsule schema() const { return schema_capsule(*scan_); }

    // The next batch as an "arrow_array" capsule, or None after the last.
    py::object next_batch() {
        // The open check runs first, so a closed log raises ValueError before any wait.
        check_open();
        // The unique_ptr owns the heap struct until a capsule takes it. At the end, the untouched
        // struct is freed when the function returns None.
        auto array = std::make_unique<ArrowArray>();
        if (!wait_next(array.get(), true)) return py::none();
        // On capsule failure the filled batch is released through its Arrow callback before the
        // error is raised. The unique_ptr still frees the struct.
        PyObject* c = PyCapsule_New(array.get(), "arrow_array", release_array_capsule);
        if (!c) {
            array->release(array.get());
            throw py::error_already_set();
        }
        // This is unique_ptr::release, not the Arrow callback: it hands the struct to the capsule,
        // whose destructor now releases and deletes it.
        array.release();
        return py::reinterpret_steal<py::object>(c);
    }

    // The text of the next batch of a scan of rows of text, as bytes (UTF-8),
    // or None after the last.
    py::object next_text() {
        // Like next_batch, this raises on a closed log and returns None at the end.
        check_open();
        ArrowArray array;
        if (!wait_next(&array, true)) return py::none();
        // A text batch must be a struct with one child holding one row of a string array. The
        // three buffers are validity, int32 offsets and characters.
        const ArrowArray* rows = array.n_children == 1 ? array.children[0] : nullptr;
        // Any other shape is released before raising, so the batch does not leak.
        if (!rows || rows->length != 1 || rows->n_buffers != 3) {
            array.release(&array);
            throw py::value_error("the scan was not made with rows of text");
        }
        const auto* offsets = static_cast<const int32_t*>(rows->buffers[1]);
        const auto* chars = static_cast<const char*>(rows->buffers[2]);
        // The row spans offsets[0] up to offsets[1]. With offsets {0, 120}, the bytes object holds
        // the first 120 characters. The bytes are copied, so the batch can be released right
        // after.
        PyObject* text = PyBytes_FromStringAndSize(chars + offsets[0], offsets[1] - offsets[0]);
        array.release(&array);
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }

    // An "arrow_array_stream" capsule over the rest of this scan.
    static py::capsule stream(const py::object& self, const py::object& requested_schema) {
        (void)requested_schema;  // the schema is the one asked for through the fields
        // The static form receives self as a Python object, so the stream can hold a reference to
        // it. A closed log raises here.
        auto& me = self.cast<PyColumnScan&>();
        me.check_open();
        // These are the four callbacks of the Arrow C stream interface. Each reaches this scan
        // through private_data.
        auto* s = new ArrowArrayStream();
        s->get_schema = &PyColumnScan::stream_schema;
        s->get_next = &PyColumnScan::stream_next;
        s->get_last_error = &PyColumnScan::stream_error;
        s->release = &PyColumnScan::stream_release;
        // The stream keeps this scan, and through it the log, alive.
        s->private_data = new StreamState{self, &me, {}};
        PyObject* c = PyCapsule_New(s, "arrow_array_stream", release_stream_capsule);
        // Without a capsule nobody would free the stream. Its own release deletes the StreamState
        // (the lock is already held, and acquiring it again is allowed), and the struct is deleted
        // here.
        if (!c) {
            s->release(s);
            delete s;
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::capsule>(c);
    }

    // Returns the column indices the scan reports from last_escaped, as Python ints.
    py::list escaped_columns() const {
        py::list out = new_list();
        for (const int k : scan_->last_escaped()) out.append(py::int_(k));
        return out;
    }

    // These forward straight to the scan while the interpreter lock is held.
    void cancel() { scan_->cancel(); }
    int64_t total() const { return scan_->total(); }
    int64_t position() const { return scan_->position(); }
    int64_t skipped_count() const { return scan_->skipped_count(); }
    // Returns one (event index, message) tuple per entry the scan lists as skipped.
    py::list skipped() const {
        py::list out = new_list();
        for (const auto& [i, message] : scan_->skipped()) out.append(py::make_tuple(i64(i), to_str(message)));
        return out;
    }

private:
    // The stream's private data. scan points into the object that self keeps alive. error holds
    // the text stream_error returns; that text stays valid until the next failure overwrites it or
    // the stream is released.
    struct StreamState {
        py::object self;
        PyColumnScan* scan;
        std::string error;
    };

    // A null snapshot is how a closed reader shows itself. Every batch request checks it first.
    void check_open() const {
        if (!reader_->snapshot()) throw py::value_error("the log is closed");
    }

    // Waits for the next batch with the interpreter lock held on entry;
    // false at the end. An interrupt cancels the scan and is raised.
    bool wait_next(ArrowArray* out, bool raise) {
        // The mutex lets only one caller at a time (next_batch, next_text or a stream consumer)
        // take batches from this scan.
        std::lock_guard<std::mutex> lock(consume_);
        for (;;) {
            ColumnScan::Status st;
            {
                // Each wait lasts at most 50 ms without the lock. Then the lock comes back so
                // pending signal handlers can run. Statuses other than BATCH and END loop to
                // another slice.
                py::gil_scoped_release release;
                st = scan_->next(out, 50);
            }
            if (st == ColumnScan::BATCH) return true;
            if (st == ColumnScan::END) return false;
            // A nonzero result means a handler raised, typically KeyboardInterrupt. The scan is
            // cancelled so its workers stop, and the pending exception is thrown as
            // error_already_set. Every caller in this class passes raise as true.
            if (PyErr_CheckSignals() != 0) {
                scan_->cancel();
                if (raise) throw py::error_already_set();
                return false;
            }
        }
    }

    // Runs without taking the interpreter lock. A failure is kept for stream_error and reported as
    // EIO, as the stream interface expects an errno value.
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

    // A consumer may call this from any thread, so the lock is taken first. out is marked released
    // before anything else, so every failure path leaves the consumer a released array.
    static int stream_next(ArrowArrayStream* s, ArrowArray* out) {
        auto* st = static_cast<StreamState*>(s->private_data);
        py::gil_scoped_acquire gil;
        out->release = nullptr;
        try {
            st->scan->check_open();
            // The end of the stream is a success code together with a released array, which is the
            // stream interface's end-of-data signal.
            if (!st->scan->wait_next(out, true)) out->release = nullptr;  // the end: a released array
            return 0;
        } catch (py::error_already_set& e) {
            // An interrupt: the consumer fails this read, and the interrupt
            // is raised again as soon as Python code runs.
            const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
            // The caught error_already_set has taken the Python error. PyErr_SetInterrupt arms a
            // new interrupt, so KeyboardInterrupt surfaces once Python code runs again, and the
            // consumer gets EINTR instead of EIO.
            st->error = interrupted ? "interrupted" : e.what();
            if (interrupted) PyErr_SetInterrupt();
            return interrupted ? EINTR : EIO;
        } catch (const std::exception& e) {
            st->error = e.what();
            return EIO;
        }
    }

    // Returns null while no error has been recorded, and otherwise the text kept by the last
    // failing callback.
    static const char* stream_error(ArrowArrayStream* s) {
        auto* st = static_cast<StreamState*>(s->private_data);
        return st->error.empty() ? nullptr : st->error.c_str();
    }

    // A null release marks a stream already released, so a second call does nothing. The
    // StreamState is deleted under the lock because dropping self may free Python objects.
    static void stream_release(ArrowArrayStream* s) {
        if (!s->release) return;
        {
            py::gil_scoped_acquire gil;
            delete static_cast<StreamState*>(s->private_data);
        }
        s->release = nullptr;
    }

    // Holds the Python reader object. reader_ is borrowed from it and stays valid only through
    // this reference.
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
    // The closure captures this, so the SignalCheck must outlive the core call. On a raised
    // handler, the default-constructed error_already_set fetches and keeps the pending Python
    // error. false tells the core to stop.
    KeepGoing keep_going() {
        return [this] {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return true;
            error_.emplace();  // takes the raised exception
            return false;
        };
    }
    // Runs `call` without the interpreter lock; raises what a signal handler raised.
    template <typename Call>
    auto run(Call&& call) {
        // An interrupt that came while the arguments were converted (a large
        // filter tree takes a while) ends the call before it starts.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // The release guard lives inside the try. When the core throws, the guard is destroyed and
        // takes the lock back before the catch runs, so the kept Python error is rethrown under
        // the lock.
        try {
            py::gil_scoped_release release;
            return call(keep_going());
        } catch (const FilterCancelled&) {
            // A kept error wins. A FilterCancelled with no kept error propagates unchanged.
            if (error_) throw std::move(*error_);
            throw;
        }
    }

private:
    // Stays empty until a signal handler raises during a call.
    std::optional<py::error_already_set> error_;
};

// One part of a filter's matches (FilterMatches::parts), owned here and lent
// to Python as a read-only buffer of int64 (format "q") without a copy.
class MatchPart {
public:
    // Takes the index vector by move. Nothing changes it afterwards, so the exported buffer stays
    // valid for the object's whole life.
    explicit MatchPart(std::vector<int64_t> indices) : indices_(std::move(indices)) {}

    // A one-dimensional, read-only view of n int64 values with an 8-byte stride, pointing straight
    // into the vector. A memoryview of it keeps this MatchPart referenced.
    py::buffer_info buffer() {
        return py::buffer_info(indices_.data(), static_cast<py::ssize_t>(sizeof(int64_t)),
                               py::format_descriptor<int64_t>::format(), 1, {static_cast<py::ssize_t>(indices_.size())},
                               {static_cast<py::ssize_t>(sizeof(int64_t))}, true);
    }
    // Backs __len__: the number of indices, not bytes.
    size_t size() const { return indices_.size(); }

private:
    std::vector<int64_t> indices_;
};

class PyNimbrelReader {
public:
    // Opening the log happens here. A failure propagates as an exception, InvalidLog being
    // translated by translate_typed_failures.
    explicit PyNimbrelReader(const std::string& file_path) : reader_(std::make_unique<NimbrelReader>(file_path)) {}

    // close does not reset reader_. Later calls still reach the reader, and column scans see a
    // null snapshot.
    void close() {
        // Without the lock: the decoding threads of column scans are waited for.
        py::gil_scoped_release release;
        if (reader_) reader_->close();
    }

    // Returns each key and value converted to a Python str.
    py::dict system_details() const {
        py::dict out = new_dict();
        for (const auto& [k, v] : reader_->system_details()) dict_set(out.ptr(), to_str(k).ptr(), to_str(v));
        return out;
    }

    uint32_t event_count() const { return reader_->event_count(); }

    // Pointers to the table's entries are sorted so the list comes out in ascending process_index,
    // whatever order the table iterates in. An empty table returns an empty list early.
    py::list processes(int tz_offset_seconds) const {
        py::list out = new_list();
        const auto& table = reader_->process_table();
        if (table.empty()) return out;
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PmlProcessInfo* a, const PmlProcessInfo* b) { return a->process_index < b->process_index; });
        // kKeys and values are parallel arrays of 18 entries. A new field must be added to both at
        // the same position, since the loop pairs them by index.
        static const char* const kKeys[] = {
            "process_index", "pid",        "parent_pid",   "parent_process_index", "authentication_id",
            "session",       "start_time", "end_time",     "virtualized",          "is_64_bit",
            "integrity",     "user",       "process_name", "image_path",           "command_line",
            "company",       "version",    "description",
        };
        // The key strings are built once per call and shared by every process dict.
        std::vector<py::object> keys;
        for (const char* k : kKeys) keys.push_back(py::str(k));
        // One StrCache serves all processes of this call. Its by_view conversions are shared
        // across rows.
        StrCache texts;
        for (const PmlProcessInfo* p : sorted) {
            py::dict d = new_dict();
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

    // Each address is cast to uint64_t, so a negative or non-int element raises a Python error
    // before the core is called.
    py::list stack_frames(int64_t process_index, const py::list& addresses) const {
        std::vector<uint64_t> values;
        values.reserve(addresses.size());
        for (py::handle h : addresses) values.push_back(h.cast<uint64_t>());
        // An index no process has (negative, or past 32 bits) resolves nothing.
        const auto index =
            process_index < 0 || process_index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(process_index);
        const std::vector<std::string> frames = reader_->stack_frames(index, values);
        // The list is presized, and PyList_SET_ITEM steals a reference, so each str is released
        // from its wrapper to hand over ownership.
        py::list out = new_list(static_cast<Py_ssize_t>(frames.size()));
        for (size_t k = 0; k < frames.size(); ++k)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), to_str(frames[k]).release().ptr());
        return out;
    }

    py::list matched_paths(const std::vector<int64_t>& indices) const {
        // Same presized-list pattern as stack_frames, one path string per entry the reader
        // returns.
        const std::vector<std::string> paths = reader_->matched_paths(indices);
        py::list out = new_list(static_cast<Py_ssize_t>(paths.size()));
        for (size_t k = 0; k < paths.size(); ++k)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), to_str(paths[k]).release().ptr());
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const auto& table = reader_->process_table();
        auto it = table.find(process_index);
        // pybind11 turns std::out_of_range into IndexError in Python.
        if (it == table.end()) throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out = new_list();
        static const char* const kKeys[] = {"base_address", "size",        "path",     "version",
                                            "company",      "description", "timestamp"};
        std::vector<py::object> keys;
        for (const char* k : kKeys) keys.push_back(py::str(k));
        StrCache texts;
        // Modules come out in the order the process entry stores them. Keys and values are again
        // parallel, 7 each.
        for (const PmlModuleInfo& m : it->second.modules) {
            py::dict d = new_dict();
            const py::object values[] = {u64(m.base_address),      u64(m.size),
                                         texts.by_view(m.path),    texts.by_view(m.version),
                                         texts.by_view(m.company), texts.by_view(m.description),
                                         u64(m.timestamp)};
            for (size_t k = 0; k < keys.size(); ++k) dict_set(d.ptr(), keys[k].ptr(), values[k]);
            out.append(d);
        }
        return out;
    }

    py::list filter_events(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        // The tree is parsed while the lock is held, since parsing reads Python objects. None
        // passes a null tree to the core.
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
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
        // Each index part is moved into a MatchPart, so Python gets buffers over the core's
        // vectors without copying them.
        for (auto& part : matches.parts) out.append(py::cast(MatchPart(std::move(part))));
        return out;
    }

    // Per filter tree of `trees`, all found in one pass: (the scan's index
    // buffers as filter_matches gives them, the index of the earliest match,
    // of the latest, the process indices of the matches); -1 for no match.
    py::list filter_many(const py::list& trees, int tz_offset_seconds, int num_threads) const {
        std::vector<RawFilterNode> parsed;
        parsed.reserve(trees.size());
        // All trees are parsed before the scan starts, so a bad tree raises before any work. Their
        // order is kept in parsed.
        for (const py::handle tree : trees) parsed.push_back(parse_filter_tree(tree));
        std::vector<ManyMatches> results = SignalCheck().run([&](const KeepGoing& keep_going) {
            return reader_->filter_many(parsed, tz_offset_seconds, num_threads, keep_going);
        });
        py::list out = new_list();
        for (auto& m : results) {
            py::list parts = new_list();
            for (auto& part : m.matches.parts) parts.append(py::cast(MatchPart(std::move(part))));
            py::list processes = new_list();
            for (const uint32_t p : m.process_indices) processes.append(u64(p));
            // The tuple layout is (index buffers, earliest, latest, process indices), as the
            // comment above describes.
            out.append(py::make_tuple(parts, i64(m.earliest), i64(m.latest), processes));
        }
        return out;
    }

    int64_t filter_count(const py::object& filter_tree, int tz_offset_seconds, int num_threads) const {
        std::unique_ptr<RawFilterNode> tree;
        if (!filter_tree.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        return SignalCheck().run([&](const KeepGoing& keep_going) {
            return reader_->filter_count(tree.get(), tz_offset_seconds, num_threads, keep_going);
        });
    }

    // The rows come back from the core first. json.loads is looked up once per call for to_python.
    py::list read_events_batch(const py::list& indices, const py::list& select_fields, int tz_offset_seconds) const {
        const std::vector<EventOutput> rows =
            reader_->read_events_batch(to_int64_vector(indices), to_string_vector(select_fields), tz_offset_seconds);
        py::object loads = py::module_::import("json").attr("loads");

        py::list out = new_list(static_cast<Py_ssize_t>(rows.size()));
        // Every row has the same names in the same order: make each key once,
        // and note which columns hold process texts, which repeat from row to row.
        std::vector<py::object> keys;
        std::vector<bool> shared;
        // Column names are taken from the first row only. A column counts as shared when the
        // registry maps its name to a process string field.
        if (!rows.empty()) {
            const auto& registry = pml_pre::field_registry();
            for (const auto& [name, value] : rows.front()) {
                keys.push_back(to_str(name));
                auto it = registry.find(std::string(name));
                shared.push_back(it != registry.end() && is_process_str_field(it->second.field_id));
            }
        }
        StrCache texts;
        for (size_t r = 0; r < rows.size(); ++r) {
            py::dict d = new_dict();
            const EventOutput& row = rows[r];
            for (size_t k = 0; k < row.size(); ++k) {
                const auto& [name, value] = row[k];
                // A shared column holding a string (variant index 0) is converted through the
                // cache by content. Every other value goes through to_python.
                if (shared[k] && value.index() == 0)
                    dict_set(d.ptr(), keys[k].ptr(), texts.by_content(std::get<std::string>(value)));
                else
                    dict_set(d.ptr(), keys[k].ptr(), to_python(name, value, loads));
            }
            // Ownership of the finished dict moves into the presized list slot.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), d.release().ptr());
        }
        return out;
    }

    // `where` a filter tree or None; `indices` a list or None; else events first..end.
    static py::object scan_columns(py::object self, const py::list& fields, const py::object& where,
                                   const py::object& indices, int64_t first, int64_t end, int tz_offset_seconds,
                                   int64_t batch_size, int threads, const std::string& zone, bool as_text,
                                   const py::object& row_columns, const std::string& row_format, bool csv_safe,
                                   const py::object& label, const py::object& unsafe, int64_t batch_bytes) {
        // Static, with self as a Python object, so the new PyColumnScan can hold the reader object
        // as its owner.
        auto& me = self.cast<PyNimbrelReader&>();
        std::vector<std::string> names;
        for (py::handle h : fields) names.push_back(h.cast<std::string>());
        std::unique_ptr<RawFilterNode> tree;
        if (!where.is_none()) tree = std::make_unique<RawFilterNode>(parse_filter_tree(where));
        std::vector<int64_t> idx;
        const bool have_indices = !indices.is_none();
        // indices may be a list of ints or any buffer that int64_buffer_to_vector accepts. An
        // empty list is still passed to the core as a list, distinct from None.
        if (have_indices && py::isinstance<py::list>(indices))
            for (py::handle h : indices.cast<py::list>()) idx.push_back(h.cast<int64_t>());
        else if (have_indices)
            idx = int64_buffer_to_vector(indices.cast<py::buffer>());
        TextRowOptions csv;
        // The text-row options are filled only when row_columns is given. row_format must be "csv"
        // or "jsonl", and a label turns on labelled rows.
        if (!row_columns.is_none()) {
            if (row_format != "csv" && row_format != "jsonl")
                throw py::value_error("rows of text are \"csv\" or \"jsonl\", not \"" + row_format + "\"");
            csv.format = row_format == "csv" ? TextRowOptions::CSV : TextRowOptions::JSON_LINES;
            csv.safe = csv_safe;
            for (py::handle h : row_columns.cast<py::list>()) csv.columns.push_back(h.cast<int>());
            if (!label.is_none()) {
                csv.labelled = true;
                csv.label = label.cast<std::string>();
            }
            // Each unsafe entry must be a pair of uint32 values. It is copied into csv.unsafe as a
            // range.
            for (py::handle h : unsafe.cast<py::list>()) {
                auto range = h.cast<std::pair<uint32_t, uint32_t>>();
                csv.unsafe.push_back({range.first, range.second});
            }
        }
        SignalCheck signals;  // Ctrl-C ends the filter that runs first
        std::unique_ptr<ColumnScan> scan = signals.run([&](const KeepGoing& keep_going) {
            return me.reader_->scan_columns(names, tree.get(), have_indices ? &idx : nullptr, EventRange{first, end},
                                            tz_offset_seconds, batch_size, threads, zone, as_text, csv, keep_going,
                                            batch_bytes);
        });
        // take_ownership gives the Python object sole ownership of the new scan. self becomes its
        // owner_.
        return py::cast(new PyColumnScan(self, me.reader_.get(), std::move(scan)),
                        py::return_value_policy::take_ownership);
    }

    // Returns the core's result for these events and fields as a list of Python ints.
    py::list decode_costs(const py::list& indices, const py::list& select_fields) const {
        return to_int_list(reader_->decode_costs(to_int64_vector(indices), to_string_vector(select_fields)));
    }

private:
    // Variant index 0 is a string, 1 is an int64, 2 is a bool, and anything else is a list of
    // uint64 frames.
    static py::object to_python(std::string_view name, const OutputValue& value, const py::object& loads) {
        switch (value.index()) {
            case 0: {
                const std::string& s = std::get<std::string>(value);
                py::object text = to_str(s);
                // Only a detail text wrapped in braces is tried as JSON. "{}" returns an empty
                // dict without calling loads. A text like "{x}" makes loads raise a ValueError
                // subclass, which is cleared, and the str is returned.
                if (name == "detail" && !s.empty() && s.front() == '{' && s.back() == '}') {
                    if (s.size() == 2) return new_dict();
                    PyObject* parsed = PyObject_CallOneArg(loads.ptr(), text.ptr());
                    if (parsed) return py::reinterpret_steal<py::object>(parsed);
                    // A text that is not JSON stays a text; an interrupt
                    // (KeyboardInterrupt raised by a signal handler while
                    // loads ran) or exhausted memory ends the call.
                    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
                        throw py::error_already_set();
                    PyErr_Clear();
                }
                return text;
            }
            case 1: return i64(std::get<int64_t>(value));
            case 2: return py::bool_(std::get<bool>(value));
            default: {
                const auto& frames = std::get<std::vector<uint64_t>>(value);
                // The list is presized and each slot gets a stolen reference to a new int.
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

    // A missing errors module makes the import of _vellox fail here, not at the first error.
    package_errors();  // a package without its exception classes fails the import here
    // The local translator covers exceptions thrown by this module's functions. What it does not
    // catch falls through to pybind11's default translation.
    py::register_local_exception_translator(translate_typed_failures);

    // Internal: the module's one public type stays NimbrelReaderCore.
    py::class_<MatchPart>(m, "_MatchPart", py::buffer_protocol())
        .def_buffer(&MatchPart::buffer)
        .def("__len__", &MatchPart::size);

    // Only this class and _ColumnScanCore expose methods. _ColumnScanCore defines no constructor,
    // so its objects come only from scan_columns.
    py::class_<PyNimbrelReader>(m, "NimbrelReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyNimbrelReader::close)
        .def("system_details", &PyNimbrelReader::system_details)
        .def("processes", &PyNimbrelReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyNimbrelReader::process_modules, py::arg("process_index"))
        .def("stack_frames", &PyNimbrelReader::stack_frames, py::arg("process_index"), py::arg("addresses"))
        .def("matched_paths", &PyNimbrelReader::matched_paths, py::arg("indices"))
        .def_static(
            "spreadsheet_formula_start",
            [](const py::bytes& text) { return spreadsheet_formula_start(std::string_view(text)); }, py::arg("text"),
            "Whether a spreadsheet would take a cell of this UTF-8 text for a formula.")
        .def_static(
            "detail_text",
            [](const py::bytes& detail_json) {
                // The bytes are read in place through their pointer and size. A failure raises the
                // pending Python error.
                char* data = nullptr;
                Py_ssize_t size = 0;
                if (PyBytes_AsStringAndSize(detail_json.ptr(), &data, &size) != 0) throw py::error_already_set();
                return to_str(detail_text(std::string_view(data, static_cast<size_t>(size))));
            },
            py::arg("detail_json"),
            "The detail as one line of text (\"Key: value, ...\") from its JSON text as UTF-8 bytes: what the "
            "filter's detail_text field matches and the viewer's Detail cells show.")
        .def_property_readonly("event_count", &PyNimbrelReader::event_count)
        .def("filter_events", &PyNimbrelReader::filter_events, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("filter_matches", &PyNimbrelReader::filter_matches, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("filter_count", &PyNimbrelReader::filter_count, py::arg("filter_tree"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("filter_many", &PyNimbrelReader::filter_many, py::arg("trees"), py::arg("tz_offset_seconds"),
             py::arg("num_threads") = 0)
        .def("read_events_batch", &PyNimbrelReader::read_events_batch, py::arg("indices"), py::arg("select_fields"),
             py::arg("tz_offset_seconds"))
        .def("decode_costs", &PyNimbrelReader::decode_costs, py::arg("indices"), py::arg("select_fields"))
        .def("scan_columns", &PyNimbrelReader::scan_columns, py::arg("fields"), py::arg("where"), py::arg("indices"),
             py::arg("first"), py::arg("end"), py::arg("tz_offset_seconds"), py::arg("batch_size"), py::arg("threads"),
             py::arg("zone"), py::arg("as_text") = false, py::arg("row_columns") = py::none(),
             py::arg("row_format") = std::string("csv"), py::arg("csv_safe") = true, py::arg("label") = py::none(),
             py::arg("unsafe") = py::list(), py::arg("batch_bytes") = kDefaultBatchBytes);

    // Every method reaches the scan held by the PyColumnScan. __arrow_c_stream__ accepts
    // requested_schema but ignores it.
    py::class_<PyColumnScan>(m, "_ColumnScanCore")
        .def("schema", &PyColumnScan::schema)
        .def("next_batch", &PyColumnScan::next_batch)
        .def("next_text", &PyColumnScan::next_text)
        .def("__arrow_c_stream__", &PyColumnScan::stream, py::arg("requested_schema") = py::none())
        .def("escaped_columns", &PyColumnScan::escaped_columns)
        .def("cancel", &PyColumnScan::cancel)
        .def_property_readonly("total", &PyColumnScan::total)
        .def_property_readonly("position", &PyColumnScan::position)
        .def_property_readonly("skipped_count", &PyColumnScan::skipped_count)
        .def("skipped", &PyColumnScan::skipped);
}
