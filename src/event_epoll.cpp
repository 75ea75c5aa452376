// The epoll back-end: one registration per socket (a wrap holding its read,
// write and except watches), dispatched from epoll_wait.
#include "event.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kWatchBytes = 48;
constexpr size_t kWatchesPerBlock = 8192;
// Indexed by watch type, the same index that picks a wrap's io_events slot, so slot 0 wants
// EPOLLIN, slot 1 EPOLLOUT and slot 2 EPOLLPRI; kAddNames follows the same order.
constexpr uint32_t kTypeBits[] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr const char *kAddNames[] = {"event_epoll_add_read_event", "event_epoll_add_write_event",
                                     "event_epoll_add_except_event"};

struct epoll_watch_t {
    event_base_t event_base;
    sock_t fd;
    vn_io_event_cb callback;
    int eventmask; // the bits this watch wants, with error and hang-up
    unsigned in_callback : 1;
    unsigned deleted : 1;
};
static_assert(sizeof(epoll_watch_t) <= kWatchBytes, "watches come from 48-byte pool elements");

// Holds every watch on one socket. epoll_ev.events is the union of its watches' masks, and
// data.ptr points back at the wrap, so each event returned by epoll_wait leads straight to it.
struct event_epoll_wrap_t {
    epoll_watch_t *io_events[3]; // read, write, except
    struct epoll_event epoll_ev;
    sock_t fd;
    vn_list_t list; // link in the clean-up list
};

struct epoll_state_t {
    int epoll_fd;
    int epoll_max;
    struct epoll_event *epoll_return_events;
    // Indexed by the socket number itself, with epoll_max entries allocated in epoll_init; a null
    // entry means the socket is not in the epoll set.
    event_epoll_wrap_t **epoll_events; // by socket
    vn_list_t epoll_cleanup_list;
    vn_memroot_t *epoll_event_cache;
};

constexpr auto state_of = _vn_event_state<epoll_state_t>;

void epoll_init(int, int max)
{
    epoll_state_t *state = state_of(_vn_event_get_globals());
    state->epoll_event_cache = vn_new_memroot(kWatchBytes, kWatchesPerBlock, 0);
    state->epoll_max = max;
    size_t count = static_cast<size_t>(max);
    state->epoll_return_events = static_cast<struct epoll_event *>(vn_calloc(count, sizeof(struct epoll_event)));
    state->epoll_events = static_cast<event_epoll_wrap_t **>(vn_calloc(count, sizeof(event_epoll_wrap_t *)));
    state->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    _vn_list_init(&state->epoll_cleanup_list);
}

// Returns false when the kernel refuses the socket.
bool register_wrap(epoll_state_t *state, event_epoll_wrap_t *wrap, int op)
{
    // EPOLL_CTL_ADD is used for a wrap just made and EPOLL_CTL_MOD for one already registered.
    if (epoll_ctl(state->epoll_fd, op, wrap->fd, &wrap->epoll_ev) == 0)
        return true;
    // A socket closed while watched left the epoll set: register it afresh.
    return op == EPOLL_CTL_MOD && errno == ENOENT &&
           epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, wrap->fd, &wrap->epoll_ev) == 0;
}

// Example: a read watch and a write watch give EPOLLIN|EPOLLOUT|EPOLLERR|EPOLLHUP; with no watch
// left the result is 0, which stop_watching takes as the cue to drop the socket.
uint32_t wanted_events(const event_epoll_wrap_t *wrap)
{
    uint32_t mask = 0;
    for (epoll_watch_t *watch : wrap->io_events)
        if (watch != nullptr)
            mask |= static_cast<uint32_t>(watch->eventmask);
    return mask;
}

// Returns the new watch as the handle for del_watch, or nullptr when the socket is refused or the
// kernel will not register it. A second watch of the same type takes over the slot from the first.
void *add_watch(event_globals_t *globals, int type, sock_t fd, vn_io_event_cb cb, int val, void *data)
{
    epoll_state_t *state = state_of(globals);
    if (_vn_event_refuse_socket(globals, kAddNames[type], fd, state->epoll_max))
        return nullptr;
    epoll_watch_t *watch = static_cast<epoll_watch_t *>(vn_mem_get(state->epoll_event_cache));
    watch->event_base = {globals, val, data};
    watch->fd = fd;
    watch->callback = cb;
    watch->in_callback = 0;
    watch->deleted = 0;
    watch->eventmask = static_cast<int>(kTypeBits[type] | EPOLLERR | EPOLLHUP);
    event_epoll_wrap_t *wrap = state->epoll_events[fd];
    int op = EPOLL_CTL_MOD;
    if (wrap == nullptr) {
        wrap = static_cast<event_epoll_wrap_t *>(vn_calloc(1, sizeof(event_epoll_wrap_t)));
        wrap->epoll_ev.data.ptr = wrap;
        wrap->fd = fd;
        _vn_list_init(&wrap->list);
        state->epoll_events[fd] = wrap;
        op = EPOLL_CTL_ADD;
    }
    // Kept so that a failed registration can put the previous watch of this type back in its slot.
    epoll_watch_t *replaced = wrap->io_events[type];
    // The mask is only widened here, since the new watch's bits must reach the kernel before the
    // kernel can report them.
    wrap->epoll_ev.events |= static_cast<uint32_t>(watch->eventmask);
    wrap->io_events[type] = watch;
    if (register_wrap(state, wrap, op))
        return watch;
    // A watch that can never fire must not be handed back as if it could.
    _vn_event_log(globals, kEventLogError, "%s could not watch socket %d: %s\n", kAddNames[type], fd,
                  strerror(errno));
    wrap->io_events[type] = replaced;
    // The mask is rebuilt from the watches still present, so the failed watch's bit does not
    // linger in the wrap.
    wrap->epoll_ev.events = wanted_events(wrap);
    // A wrap made by this call is dropped again, so the socket's entry reads empty, as it did
    // before.
    if (op == EPOLL_CTL_ADD) {
        state->epoll_events[fd] = nullptr;
        vn_free(wrap);
    }
    vn_mem_release(state->epoll_event_cache, watch);
    return nullptr;
}

void stop_watching(epoll_state_t *state, epoll_watch_t *watch, int type)
{
    event_epoll_wrap_t *wrap = state->epoll_events[watch->fd];
    // A watch replaced by a newer one of its type no longer owns the slot.
    if (wrap == nullptr || wrap->io_events[type] != watch)
        return;
    wrap->io_events[type] = nullptr;
    uint32_t mask = wanted_events(wrap);
    if (mask == 0) {
        // The socket leaves the epoll set before its entry is cleared, so no later event can name
        // it.
        epoll_ctl(state->epoll_fd, EPOLL_CTL_DEL, wrap->fd, &wrap->epoll_ev);
        state->epoll_events[watch->fd] = nullptr;
        // Events of this pass may still name the wrap: free it at the pass end.
        _vn_list_add_tail(&state->epoll_cleanup_list, &wrap->list);
        return;
    }
    wrap->epoll_ev.events = mask;
    register_wrap(state, wrap, EPOLL_CTL_MOD);
}

void release(epoll_state_t *state, epoll_watch_t *watch)
{
    vn_mem_release(state->epoll_event_cache, watch);
}

// Hands the shared deletion helper two steps: taking the watch out of its wrap, and returning it
// to the pool.
int del_watch(event_globals_t *globals, void *handle, int type)
{
    epoll_state_t *state = state_of(globals);
    return _vn_event_delete_watch(
        static_cast<epoll_watch_t *>(handle), [=](epoll_watch_t *watch) { stop_watching(state, watch, type); },
        [=](epoll_watch_t *watch) { release(state, watch); });
}

void dispatch(epoll_state_t *state, epoll_watch_t *watch, int type)
{
    _vn_event_run_watch(
        watch, [=](epoll_watch_t *stopped) { stop_watching(state, stopped, type); },
        [=](epoll_watch_t *released) { release(state, released); });
}

// ready is -1 when epoll_wait fails, for example on EINTR; the loop then runs zero times.
void dispatch_ready(epoll_state_t *state, int ready)
{
    for (int i = 0; i < ready; i++) {
        const struct epoll_event &returned = state->epoll_return_events[i];
        event_epoll_wrap_t *wrap = static_cast<event_epoll_wrap_t *>(returned.data.ptr);
        // A watch runs when its mask overlaps the returned bits. Because every mask carries
        // EPOLLERR and EPOLLHUP, a hang-up on a socket with read and write watches runs both
        // callbacks, read first.
        for (int type = kWatchRead; type <= kWatchExcept; type++) {
            // Looked up afresh each time: an earlier callback may have deleted it.
            epoll_watch_t *watch = wrap->io_events[type];
            if (watch != nullptr && (static_cast<uint32_t>(watch->eventmask) & returned.events) != 0)
                dispatch(state, watch, type);
        }
    }
}

// Runs only after a whole pass has been dispatched, so every wrap named by that pass's returned
// events is still valid while callbacks run.
void free_released_wraps(epoll_state_t *state)
{
    while (!_vn_list_empty(&state->epoll_cleanup_list)) {
        vn_list_t *link = state->epoll_cleanup_list.next;
        _vn_list_del(link);
        vn_free(_vn_list_entry(link, event_epoll_wrap_t, list));
    }
}

void epoll_loop()
{
    event_globals_t *globals = _vn_event_get_globals();
    epoll_state_t *state = state_of(globals);
    _vn_write_pid_file();
    while (!globals->stop_vnloop) {
        _vn_event_run_before_wait(globals);
        // Without a pending delay the wait blocks until some socket is ready.
        int millis = -1;
        if (!_vn_event_delay_millis(globals, &millis))
            millis = -1;
        int ready = epoll_wait(state->epoll_fd, state->epoll_return_events, state->epoll_max, millis);
        _vn_event_wake(globals);
        // Timed callbacks may delete watches. A wrap emptied this way goes onto the clean-up list
        // rather than being freed, so dispatch_ready can still read it through data.ptr.
        _vn_handle_timed_events(globals);
        dispatch_ready(state, ready);
        free_released_wraps(state);
    }
}

using epoll_slots = event_typed_slots_t<epoll_watch_t, add_watch, del_watch>;

} // namespace

// A throwaway epoll descriptor tests whether the kernel supports epoll. The function returns 0
// without filling the table when it does not, and 1 once this back-end's functions are installed.
int _vn_event_epoll_init(event_module_functions_t *functions)
{
    int probe = epoll_create1(EPOLL_CLOEXEC);
    if (probe < 0)
        return 0;
    close(probe);
    epoll_slots::fill(functions, _vn_event_new_state<epoll_state_t>, epoll_init, epoll_loop);
    return 1;
}
