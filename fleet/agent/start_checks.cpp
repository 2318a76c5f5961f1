// What the start reads or makes besides the configuration, checked before
// the manager is constructed.
#include "agent/start_checks.h"

#include "books/ledger.h"
#include "books/lift_book.h"
#include "books/outbox.h"
#include "books/spool.h"
#include "engine/nats_handles.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel::fleet {

void check_start(const config& cfg)
{
    outbox::read(cfg.database + ".outbox");
    check_spool(cfg);
    try {
        lift_book::read(cfg);
        ledger::read(cfg);
    } catch (const std::exception& e) {
        throw config_error(e.what());
    }
    if (!cfg.ca.empty()) {
        const std::string what = cfg.file + ": ca " + cfg.ca;
        const unique_fd fd(::open(cfg.ca.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            throw config_error(what + ": " + std::generic_category().message(errno));
        natsOptions* raw = nullptr;
        if (natsOptions_Create(&raw) != NATS_OK)
            throw config_error(what + ": cannot create the engine client's options");
        const options_ptr opts(raw);
        const natsStatus s = natsOptions_LoadCATrustedCertificates(opts.get(), cfg.ca.c_str());
        if (s != NATS_OK)
            throw config_error(what + ": not loadable: " + status_text(s));
    }
    const std::string what = cfg.file + ": socket " + cfg.socket;
    struct stat st {};
    if (::lstat(cfg.socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw config_error(what + ": something other than a socket is there");
        return;
    }
    if (errno != ENOENT)
        throw config_error(what + ": " + std::generic_category().message(errno));
    const std::size_t slash = cfg.socket.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : cfg.socket.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0)
        throw config_error(what + ": its directory " + dir + ": " + std::generic_category().message(errno));
    if (!S_ISDIR(st.st_mode))
        throw config_error(what + ": " + dir + " is not a directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw config_error(what + ": cannot be made in " + dir + ": " +
                           std::generic_category().message(errno));
}

}  // namespace quorvel::fleet
