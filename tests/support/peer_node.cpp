/*
 * Helpers for the end-to-end node tests. start_listening retries a node on fresh ports until one
 * lets it start, and cpu_seconds reads a process's CPU time from /proc. The remaining functions
 * build node.conf text: a node header followed by add-peer groups.
 */
#include "peer_node.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vntest {

int start_listening(Node &node, const std::function<std::string(int port)> &conf)
{
    // Five tries, each one rewriting node.conf for the new port before start; the result is -1
    // once the fifth fails.
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_tcp_port();
        node.configure(conf(port));
        if (node.start())
            return port;
    }
    return -1;
}

double cpu_seconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it do not. Its
    // user and system times are the 12th and 13th of them, in clock ticks.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 0; field < 11; field++)
        fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    // Ticks divided by ticks per second: 250 ticks at 100 per second give 2.5 seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string node_conf(int id, const std::string &name, int port, const std::string &peers)
{
    return "vantrix-id " + std::to_string(id) + "\nvantrix-name " + name + "\nvantrix-port " + std::to_string(port) +
           "\n" + peers;
}

std::string accept_peer(const std::string &label, int remote_id, const std::string &extra)
{
    // extra goes straight before end-peer, so a non-empty extra must end with its own newline.
    return "add-peer\nlabel " + label + "\nremote-id " + std::to_string(remote_id) + "\n" + extra + "end-peer\n";
}

std::string connect_peer(const std::string &label, int remote_id, int port, const std::string &extra)
{
    return "add-peer\nlabel " + label + "\nremote-id " + std::to_string(remote_id) + "\naddr 127.0.0.1\nport " +
           std::to_string(port) + "\n" + extra + "end-peer\n";
}

} // namespace vntest
