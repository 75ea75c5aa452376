/*
 * Connects the runtime's application callbacks to a shared event record and drives its event loop
 * for data-service tests. Each callback turns its arguments into AppEvents, appended under a mutex
 * and then passed to an optional hook. run_loop_until runs the runtime's loop with a 1 ms timed
 * check that stops it once a condition holds or 30 s pass. DataServicesTest runs configuration,
 * peer set-up and the runtime's init calls in a fixed order. It also offers helpers that inject
 * updates, peer changes and status reports and read the results back.
 */
#include "data_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vntest {

namespace {

// The longest time run_loop_until lets the loop run before giving up.
constexpr std::chrono::seconds kBound{30};
constexpr double kPollSeconds = 0.001;

std::mutex events_mutex;
std::vector<AppEvent> recorded;

std::function<void(const AppEvent &)> event_hook;

// The hook runs after the lock is released, so a hook may itself call recorded_events without
// blocking.
void record(AppEvent event)
{
    {
        std::lock_guard<std::mutex> hold(events_mutex);
        recorded.push_back(event);
    }
    if (event_hook)
        event_hook(event);
}

void on_request(int peer, int count, char **subjects, uint16_t)
{
    // A request or discard for several subjects gives one event per subject, in the order
    // received.
    for (int i = 0; i < count; i++)
        record({"request", peer, subjects[i]});
}

void on_discard(int peer, int count, char **subjects, uint16_t)
{
    for (int i = 0; i < count; i++)
        record({"discard", peer, subjects[i]});
}

void on_update(int peer, vn_data_t *data)
{
    record({"update", peer, data->subject});
}

void on_nodata(int peer, char *subject, uint16_t flags)
{
    record({"nodata", peer, subject, -1, flags});
}

void on_peer_status(int peer, int status, int value, void *)
{
    record({"peer", peer, "", status, value});
}

void on_object_status(int peer, char *subject, int state, uint16_t code, char *message)
{
    // A null message is recorded as empty text.
    record({"object", peer, subject, state, code, message != nullptr ? message : ""});
}

void on_service_status(char *service, int state)
{
    record({"service", -1, service, state});
}

struct poll_t {
    const std::function<bool()> *done;
    std::chrono::steady_clock::time_point deadline;
    bool met;
};

// Keeps polling after it stops the loop: a loop run inside a callback may
// take that stop, and the outer one is stopped at the next tick.
int poll_condition(int, int, void *data)
{
    poll_t *poll = static_cast<poll_t *>(data);
    // met stays true once set, so a condition that holds only for a moment still counts.
    poll->met = poll->met || (*poll->done)();
    if (poll->met || std::chrono::steady_clock::now() > poll->deadline)
        vn_stop();
    return 1;
}

} // namespace

void record_callbacks(vn_init_t *init)
{
    init->recv_request = on_request;
    init->recv_discard = on_discard;
    init->recv_update = on_update;
    init->recv_nodata = on_nodata;
    init->recv_peer_status = on_peer_status;
    init->recv_object_status = on_object_status;
    init->recv_service_status = on_service_status;
}

void on_app_event(std::function<void(const AppEvent &)> hook)
{
    event_hook = std::move(hook);
}

std::vector<AppEvent> recorded_events()
{
    std::lock_guard<std::mutex> hold(events_mutex);
    return recorded;
}

bool run_loop_until(const std::function<bool()> &done)
{
    // A condition that already holds returns at once without entering the loop.
    if (done())
        return true;
    poll_t poll{&done, std::chrono::steady_clock::now() + kBound, false};
    // The timer fires every kPollSeconds from now. It is removed after the loop returns, because
    // poll lives on this stack.
    vn_timed_event_t *poller = vn_add_timed_event(0, kPollSeconds, poll_condition, 0, &poll);
    vn_loop();
    vn_del_timed_event(poller);
    return poll.met;
}

void DataServicesTest::SetUp()
{
    // The peer globals and the recorded events are cleared so that each test starts with no peers
    // and no events.
    peer_array = nullptr;
    peer_num = vn_num_peers = 0;
    event_hook = nullptr;
    std::lock_guard<std::mutex> hold(events_mutex);
    recorded.clear();
}

void DataServicesTest::TearDown() {}

std::string DataServicesTest::start(const std::string &conf, bool capture)
{
    root_.write("ds.conf", conf);
    std::vector<std::string> args{"ds_test", "-r", root_.path()};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // Through a file: a death test captures standard error itself.
    std::string err_file = root_.file("stderr.txt");
    int saved = -1;
    // Standard error is flushed, saved with dup and pointed at the file, so anything configuration
    // and init print lands there; it is restored before the text is read.
    if (capture) {
        std::fflush(stderr);
        saved = dup(2);
        int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    vn_config_init("ds.conf", static_cast<int>(argv.size()), argv.data());
    vn_config_parse_files();
    // What the peer layer's start-up fixes for each record.
    vn_num_peers = peer_num;
    // Each record's num is its index in peer_array, and the global count matches the parsed peers
    // before the types are recalculated.
    for (int i = 0; i < peer_num; i++)
        peer_array[i].num = i;
    peer_recalc_types();
    record_callbacks(&init_);
    // The init calls run in this order; the log is created before the callback and advertisement
    // layers start.
    _vn_event_init(&init_);
    _vn_event_thread_init(&init_, 0, 0);
    init_.log = vn_new_level_log("event_log", root_.file("event.log").c_str(), nullptr);
    _vn_callbacks_init(&init_);
    _vn_advmap_init(&init_);
    // Without capture nothing was redirected, and empty text is returned.
    if (!capture)
        return "";
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_file(err_file);
}

int DataServicesTest::peer(const std::string &label) const
{
    return vn_peer_by_label(label.c_str());
}

void DataServicesTest::up(const std::string &label)
{
    peer_t *conn = _vn_peer(peer(label));
    peer_mark_up(conn);
    // The peer is marked up first, and the advertisement map is then told, with the peer's own
    // number, remote id and name.
    _vn_advmap_recv_peer_status(conn->num, kPeerUp, conn->remote_id, conn->remote_name);
}

void DataServicesTest::down(const std::string &label)
{
    peer_t *conn = _vn_peer(peer(label));
    peer_mark_down(conn);
    _vn_advmap_recv_peer_status(conn->num, kPeerDown, conn->remote_id, conn->remote_name);
}

bool DataServicesTest::run_until(const std::function<bool()> &done)
{
    return run_loop_until(done);
}

void DataServicesTest::settle()
{
    // A call queued now runs after everything queued before it. State
    // reports wait in a line of their own, which the loop may leave for
    // other events when the line runs long: a report of the test's own
    // runs after every report queued before it.
    int ran = 0;
    // A zero-delay timed event counts one marker when it runs.
    vn_add_timed_event(
        0, 0,
        [](int, int, void *data) {
            ++*static_cast<int *>(data);
            return 0;
        },
        0, &ran);
    // The report call's result, plus the one timed event, is the number of marker runs the loop
    // waits for.
    int markers = 1 + _vn_callbacks_report(
                          [](int, void *data) {
                              ++*static_cast<int *>(data);
                              return 0;
                          },
                          &ran);
    run_until([&] { return ran == markers; });
}

std::vector<std::string> DataServicesTest::hints(const std::string &subject)
{
    int count = 0;
    const char **labels = vn_get_request_hints(subject.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.emplace_back(labels[i]);
    // The label array is released with vn_free after its strings are copied.
    vn_free(labels);
    return out;
}

long DataServicesTest::subscriptions(const std::string &entry)
{
    vn_monitor_t *value = vnmon_get_active(template_name("peer").c_str(), entry.c_str(), "num-subscriptions");
    // -1000 marks an entry with no such value, setting it apart from any real count.
    if (value == nullptr)
        return -1000;
    // The value is read as a signed 32-bit number, so an unsigned 0xFFFFFFFF comes back as -1.
    long count = static_cast<int32_t>(value->data.ul);
    vn_monitor_free(value);
    return count;
}

std::string DataServicesTest::template_name(const std::string &suffix)
{
    char name[2048];
    // An empty suffix gives "%a.dataservices" and "peer" gives "%a.dataservices.peer"; %a then
    // becomes the application name.
    std::string format = suffix.empty() ? "%a.dataservices" : "%a.dataservices." + suffix;
    vn_filename_expand(format.c_str(), name, sizeof name);
    return name;
}

void DataServicesTest::update(const std::string &label, const std::string &subject, uint16_t flags)
{
    vn_data_t *data = vn_new_datapkt(subject.c_str(), 222, flags);
    vn_datapkt_add_field(data, 1, "x");
    _vn_advmap_recv_update(peer(label), data);
    vn_free_datapkt(data);
}

void DataServicesTest::nodata(const std::string &label, const std::string &subject, uint16_t reason)
{
    vn_data_t *data = vn_new_datapkt(subject.c_str(), 0, reason);
    _vn_advmap_recv_nodata(peer(label), data);
    vn_free_datapkt(data);
}

void DataServicesTest::status(const std::string &label, const std::string &subject, uint16_t flags, uint16_t code)
{
    // The receiver takes non-const text, so the subject and message are copied into writable
    // storage first.
    std::string name = subject;
    char message[] = "from source";
    _vn_advmap_recv_object_status(peer(label), name.data(), flags, code, message);
}

std::vector<AppEvent> DataServicesTest::events()
{
    return recorded_events();
}

std::vector<AppEvent> DataServicesTest::events_of(const std::string &kind)
{
    std::vector<AppEvent> out;
    for (const AppEvent &event : events()) {
        if (event.kind == kind)
            out.push_back(event);
    }
    return out;
}

} // namespace vntest
