// ravu.mqrpc.route: the process's registry of request handlers, by URL
// and phase (before, during, after the handling of a request), with the
// default handlers that get_handles stores for phases left empty.
//
// Everything the functions use is a module global looked up at each call
// (`_route_dict`, `log`, `request`, `get_ident`, `get_any_from_dict`, the
// phase constants, `add_response_route`, the default handlers), so that
// rebinding any of them takes effect as it would in a Python module.
#include "rn.h"

namespace {

// Set by rn::create_module in PyInit_route; every look-up of a module global goes through it at
// call time, so no function here keeps its own copy of a global.
PyObject* g_module = nullptr;
// Made in init; each response_route call returns an instance of this type, whose cells hold the
// URL and phase.
PyTypeObject* g_function_type = nullptr;
// The creators get_handles passes to get_any_from_dict, made once: each
// returns the module global named by its `self` (a default handler).
PyObject* g_creators[3] = {nullptr, nullptr, nullptr};
// Interned in init; slot i is both the self that creator i is bound to and the name under which
// that default handler is read from the module, in the order before, during, after.
PyObject* g_defaults[3] = {nullptr, nullptr, nullptr};  // their names
// The get_any_from_dict the module bound at import: its work is done here
// while the global still names it.
PyObject* g_get_any = nullptr;

// ---------------------------------------------------------------- registration

const rn::Signature add_sig(
    "add_response_route", "url, func, phase='DURING'",
    "Register func as the handler of url for phase (PHASE_BEFORE, PHASE_DURING or\n"
    "PHASE_AFTER; neither is checked).  A phase that already holds a handler\n"
    "raises Exception(\"<url> <phase> is exist!\") and keeps the first one.  All\n"
    "handlers of a URL must be registered before its first get_handles().");

// Reads the URL's inner dict with .get, so an unknown URL gives None instead of KeyError. Example:
// add_route("x", f, "DURING") makes {"x": {"DURING": f}}; then ("x", g, "BEFORE") adds to that
// dict, while ("x", g, "DURING") raises and keeps f.
PyObject* add_route(PyObject* url, PyObject* func, PyObject* phase) {
    rn::ptr routes(rn::global(g_module, RN_ID(_route_dict)));
    if (!routes) return nullptr;
    rn::ptr handles(PyObject_CallMethodOneArg(routes.get(), RN_ID(get), url));
    if (!handles) return nullptr;
    // A new URL gets a fresh dict holding only this phase; the route dict keeps its own reference,
    // so dropping fresh afterwards is fine.
    if (handles.get() == Py_None) {
        rn::ptr fresh(PyDict_New());
        if (!fresh || PyDict_SetItem(fresh.get(), phase, func) < 0 ||
            PyObject_SetItem(routes.get(), url, fresh.get()) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    rn::ptr held(PyObject_CallMethodOneArg(handles.get(), RN_ID(get), phase));
    if (!held) return nullptr;
    // Only a held value other than None counts as taken, so a phase stored as None is overwritten.
    if (held.get() != Py_None) {
        // %S formats str() of url and phase; if formatting fails, that error is what the caller
        // sees.
        rn::ptr msg(PyUnicode_FromFormat("%S %S is exist!", url, phase));
        return msg ? rn::raise_obj(PyExc_Exception, msg.get()) : nullptr;
    }
    if (PyObject_SetItem(handles.get(), phase, func) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The phase is passed on unchecked, so any hashable value becomes a key of the URL's dict.
PyObject* add_response_route(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    PyObject* a[3];
    if (!add_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return add_route(a[0], a[1], a[2]);
}

// ---------------------------------------------------------------- the decorator

// What response_route returns: behaves as the closure `decorator(func)`
// that registers func through the global add_response_route and gives it
// back unchanged.  Binds like a function.
enum DecoratorCell { URL, PHASE };

const rn::Signature decorator_sig(
    "response_route.<locals>.decorator", "func",
    "Register func for the URL and phase given to response_route; returns func.");

// self is the object response_route made, its cells in DecoratorCell order. Registration goes
// through the module global add_response_route rather than add_route, so a rebound global is
// honoured; func is returned with a new reference only when that call succeeded.
PyObject* decorator_call(PyObject* self, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) {
    PyObject* func = decorator_sig.single(args, (Py_ssize_t)nargsf, kwnames);
    if (!func) return nullptr;
    PyObject** d = rn::cells(self);
    rn::ptr r(rn::call_global(g_module, RN_ID(add_response_route), d[URL], func, d[PHASE]));
    return r ? Py_NewRef(func) : nullptr;
}

const rn::FunctionKind decorator_kind{decorator_sig, decorator_call, rn::BINDS};

const rn::Signature route_sig(
    "response_route", "url, phase='DURING'",
    "Decorator factory: @response_route(url, phase) registers the decorated\n"
    "function as add_response_route(url, func, phase) does, when it is applied,\n"
    "and leaves the function unchanged.");

// Nothing is registered here, only when the returned decorator is applied; the cell order url,
// phase must match DecoratorCell.
PyObject* response_route(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!route_sig.parse(args, nargs, kwnames, a)) return nullptr;
    return rn::new_function(g_function_type, decorator_kind, {a[0], a[1]});
}

// ---------------------------------------------------------------- look-ups

const rn::Signature handles_sig(
    "get_handles", "url",
    "The (before, during, after) handlers of a registered url (KeyError if it\n"
    "never was).  A phase without a handler gets its default handler, which is\n"
    "stored: the URL takes no further registrations afterwards.");

// An unregistered URL raises KeyError from PyObject_GetItem. Once the three slots are filled,
// every later add_route for that URL finds a handler in each phase and raises.
PyObject* get_handles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* url = handles_sig.single(args, nargs, kwnames);
    if (!url) return nullptr;
    rn::ptr routes(rn::global(g_module, RN_ID(_route_dict)));
    if (!routes) return nullptr;
    rn::ptr handles(PyObject_GetItem(routes.get(), url));
    if (!handles) return nullptr;
    rn::ptr out(PyTuple_New(3));
    if (!out) return nullptr;
    // These are names of globals, read on each pass, so a rebound PHASE_ constant changes which
    // key is read.
    PyObject* const phases[3] = {RN_ID(PHASE_BEFORE), RN_ID(PHASE_DURING), RN_ID(PHASE_AFTER)};
    for (int i = 0; i < 3; ++i) {
        rn::ptr get_any(rn::global(g_module, RN_ID(get_any_from_dict)));
        if (!get_any) return nullptr;
        rn::ptr phase(rn::global(g_module, phases[i]));
        if (!phase) return nullptr;
        PyObject* h;
        // An identity test against the object bound at import: any rebinding of the global, even
        // to an equal function, takes the vectorcall path.
        if (get_any.get() == g_get_any) {
            // Its work without the call: 1,682 instructions a get_handles
            // against 1,952 calling it (callgrind, bench_redis.py).
            h = rn::get_or_insert(handles.get(), phase.get(),
                                  [i] { return rn::global(g_module, g_defaults[i]); });
        } else {
            // Passes the URL's dict, the phase value and this slot's creator.
            PyObject* a[3] = {handles.get(), phase.get(), g_creators[i]};
            h = PyObject_Vectorcall(get_any.get(), a, 3, nullptr);
        }
        // On failure the partly filled tuple is dropped by rn::ptr; tuple deallocation skips the
        // empty slots.
        if (!h) return nullptr;
        // PyTuple_SET_ITEM steals h, so no decref follows.
        PyTuple_SET_ITEM(out.get(), i, h);
    }
    return out.release();
}

// The creator: returns the default handler named by `name` now.
PyObject* creator(PyObject* name, PyObject*) { return rn::global(g_module, name); }

// Three entries that share creator and differ only in name and in the self each is bound to in
// init.
PyMethodDef creator_defs[3] = {
    {"default_before_handle_creator", creator, METH_NOARGS, "Returns default_before_handle."},
    {"default_during_handle_creator", creator, METH_NOARGS, "Returns default_during_handle."},
    {"default_after_handle_creator", creator, METH_NOARGS, "Returns default_after_handle."}};

// Listing a dict yields its keys in insertion order, which is where oldest first comes from.
PyObject* urls() {
    rn::ptr routes(rn::global(g_module, RN_ID(_route_dict)));
    return routes ? PySequence_List(routes.get()) : nullptr;
}

const rn::Signature urls_sig("get_urls", "", "A new list of the registered URLs, oldest first.");

PyObject* get_urls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!urls_sig.none(args, nargs, kwnames)) return nullptr;
    return urls();
}

const rn::Signature redis_urls_sig(
    "get_redis_urls", "",
    "A new list of the request list keys \"RAVU_MQ_URL_\" + URL of the registered\n"
    "URLs, oldest first: the keys a dispatcher passes to recv_request.");

PyObject* get_redis_urls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!redis_urls_sig.none(args, nargs, kwnames)) return nullptr;
    rn::ptr list(urls());
    if (!list) return nullptr;
    // The list is new and private, so its size read once stays right. Example: URL "echo" becomes
    // "RAVU_MQ_URL_echo"; a URL that is not a str makes the add fail and the call return that
    // error.
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.get()); i < n; ++i) {
        PyObject* key = PyNumber_Add(RN_STR("RAVU_MQ_URL_"), PyList_GET_ITEM(list.get(), i));
        if (!key) return nullptr;
        // PyList_SetItem steals key and drops the list's reference to the old URL.
        PyList_SetItem(list.get(), i, key);
    }
    return list.release();
}

// ---------------------------------------------------------------- defaults

// The decimal text of a thread identity, as "%d" formats it.
PyObject* ident_text(PyObject* ident) {
    // Exact ints and int subclasses pass as they are; other types use __index__ first and __int__
    // only without it, each giving value a new int.
    rn::ptr value;
    if (PyLong_Check(ident)) {
        value.set(ident, true);
    } else {
        PyNumberMethods* nb = Py_TYPE(ident)->tp_as_number;
        if (nb && nb->nb_index) value = PyNumber_Index(ident);
        else if (nb && nb->nb_int) value = PyNumber_Long(ident);
        else
            return rn::raise(PyExc_TypeError, "%%d format: a real number is required, not %.200s",
                             Py_TYPE(ident)->tp_name);
        if (!value) return nullptr;
    }
    // Calling int's own tp_repr gives plain decimal even for an int subclass with its own
    // __repr__. Example: ident 140 gives "140".
    return PyLong_Type.tp_repr(value.get());
}

// log().info(head + "[" + thread id + "]:" + str(request.mq_id))
PyObject* log_line(const char* head) {
    // Logger, info method, thread ident and mq_id are all fetched before any text is formatted, so
    // a missing request global fails with nothing logged.
    rn::ptr logger(rn::call_global(g_module, RN_ID(log)));
    if (!logger) return nullptr;
    rn::ptr info(PyObject_GetAttr(logger.get(), RN_ID(info)));
    if (!info) return nullptr;
    rn::ptr ident(rn::call_global(g_module, RN_ID(get_ident)));
    if (!ident) return nullptr;
    // Reads the global request, then its mq_id attribute.
    rn::ptr mq_id(rn::global(g_module, {RN_ID(request), RN_ID(mq_id)}));
    if (!mq_id) return nullptr;
    rn::ptr number(ident_text(ident.get()));
    if (!number) return nullptr;
    // Example: head "RECV", thread 7 and mq_id "RAVU_MQ_RESP_3" give "RECV[7]:RAVU_MQ_RESP_3".
    rn::ptr text(PyUnicode_FromFormat("%s[%U]:%S", head, number.get(), mq_id.get()));
    if (!text) return nullptr;
    rn::ptr r(PyObject_CallOneArg(info.get(), text.get()));
    if (!r) return nullptr;
    // The result of info() is dropped; success always returns None.
    Py_RETURN_NONE;
}

const rn::Signature before_sig(
    "default_before_handle", "",
    "Default before handler: logs \"RECV[<thread id>]:<request.mq_id>\" at info\n"
    "level through log(); raises while the logger is not set up.");
const rn::Signature during_sig("default_during_handle", "", "Default during handler: returns \"ok\".");
const rn::Signature after_sig(
    "default_after_handle", "",
    "Default after handler: logs \"SEND[<thread id>]:<request.mq_id>\" at info\n"
    "level through log(); raises while the logger is not set up.");

PyObject* before_impl(PyObject*) { return log_line("RECV"); }
PyObject* during_impl(PyObject*) { return Py_NewRef(RN_STR("ok")); }
PyObject* after_impl(PyObject*) { return log_line("SEND"); }

// The default handlers are module attributes, and these are what the creators and get_handles read
// by name.
PyMethodDef methods[] = {route_sig.def(response_route),
                         add_sig.def(add_response_route),
                         handles_sig.def(get_handles),
                         urls_sig.def(get_urls),
                         redis_urls_sig.def(get_redis_urls),
                         before_sig.def(rn::noargs<before_sig, before_impl>),
                         during_sig.def(rn::noargs<during_sig, during_impl>),
                         after_sig.def(rn::noargs<after_sig, after_impl>),
                         {}};

// m_size -1: the module's state lives in this file's C++ globals.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "ravu.mqrpc.route",
    "Request handlers by URL and phase.\n\n"
    "Register with @response_route(url, phase) or add_response_route(url, func,\n"
    "phase); a dispatcher waits with recv_request(conn, get_redis_urls()), makes\n"
    "the request current as request.mq_id and calls the three handlers of\n"
    "get_handles(url) in order.  Outside __all__, for the dispatcher:\n\n"
    "get_handles(url) -- the (before, during, after) handlers of a URL.\n"
    "get_urls() -- the registered URLs, in order of registration.\n"
    "get_redis_urls() -- their request list keys, \"RAVU_MQ_URL_\" + URL.\n"
    "default_before_handle() -- logs \"RECV[<thread>]:<request.mq_id>\".\n"
    "default_during_handle() -- returns \"ok\".\n"
    "default_after_handle() -- logs \"SEND[<thread>]:<request.mq_id>\".",
    -1, methods};

// The star imports must run before get_any_from_dict is read at the end of init, since this file
// does not define that name.
int init(PyObject* m) {
    if (rn::star_import(m, "ravu.utils") < 0 || rn::star_import(m, "ravu.mqrpc.context") < 0)
        return -1;
    // werkzeug releases without werkzeug.local.get_ident: the thread's
    // identity from threading, which is what werkzeug gave.
    if (rn::bind_import(m, "werkzeug.local", "get_ident") < 0) {
        // Only AttributeError falls back to threading; any other error ends the import.
        if (!rn::caught(PyExc_AttributeError)) return -1;
        if (rn::bind_import(m, "threading", "get_ident") < 0) return -1;
    }
    // _route_dict starts empty; the module keeps its own reference, and routes drops the local
    // one.
    rn::ptr routes(PyDict_New());
    if (!routes ||
        PyModule_AddObjectRef(m, "_route_dict", routes.get()) < 0 ||
        PyModule_AddStringConstant(m, "PHASE_BEFORE", "BEFORE") < 0 ||
        PyModule_AddStringConstant(m, "PHASE_DURING", "DURING") < 0 ||
        PyModule_AddStringConstant(m, "PHASE_AFTER", "AFTER") < 0)
        return -1;
    g_function_type = rn::function_type(m, "ravu.mqrpc.route.function");
    if (!g_function_type) return -1;
    const char* defaults[3] = {"default_before_handle", "default_during_handle",
                               "default_after_handle"};
    for (int i = 0; i < 3; ++i) {
        g_defaults[i] = PyUnicode_InternFromString(defaults[i]);
        if (!g_defaults[i]) return -1;
        g_creators[i] = PyCFunction_NewEx(&creator_defs[i], g_defaults[i], nullptr);
        if (!g_creators[i]) return -1;
    }
    // Holding a strong reference for the process's life keeps the identity test in get_handles
    // from matching a freed object's reused address.
    g_get_any = rn::global(m, RN_ID(get_any_from_dict));
    if (!g_get_any) return -1;
    // __all__ holds only these five, so a star import leaves out the functions meant for the
    // dispatcher.
    return rn::set_all(m, {"PHASE_BEFORE", "PHASE_DURING", "PHASE_AFTER", "response_route",
                           "add_response_route"});
}

}  // namespace

PyMODINIT_FUNC PyInit_route() { return rn::create_module(&moduledef, init, &g_module); }
