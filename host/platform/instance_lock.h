#pragma once
// The lock that keeps the client to one instance per user session. Held
// until the object (or the process) goes; the system frees it when the
// process dies, so a crash never blocks the next start. Each platform folder
// has its own.

#include <QString>

namespace velmarth::host {

class InstanceLock {
public:
    enum class Result {
        Held,           // this process holds it now
        HeldElsewhere,  // another instance runs
        Unavailable,    // no lock can be taken here (no protection this run)
    };

    explicit InstanceLock(QString path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result acquire();

private:
    QString path_;
    int handle_ = -1;
};

}  // namespace velmarth::host
