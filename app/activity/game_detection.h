#pragma once

// Finds a known game among the programs running on this computer.

#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <span>

namespace velmarth {

struct ProgramRow {
    const char* program;  // executable file name, lower case
    const char* game;
};

// In priority order: the first row whose program runs names the game.
std::span<const ProgramRow> programTable();

// Image names from "tasklist /fo csv /nh" output, lower-cased.
QSet<QString> parseTasklist(const QString& text);

std::optional<QString> gameAmong(const QSet<QString>& programNames);

struct ProcessResult {
    int exitCode = 0;
    QByteArray output;
};

// Runs a program to its end and hands back its exit code and standard output.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual QCoro::Task<ProcessResult> run(QString program, QStringList arguments) = 0;
};

class QProcessRunner : public ProcessRunner {
public:
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments) override;
};

// Lower-cased executable file names of the running programs.
class ProgramLister {
public:
    virtual ~ProgramLister() = default;
    virtual QCoro::Task<QSet<QString>> programNames() = 0;
};

// Windows: asks "tasklist".
class TasklistLister : public ProgramLister {
public:
    explicit TasklistLister(std::shared_ptr<ProcessRunner> runner = std::make_shared<QProcessRunner>())
        : runner_(std::move(runner))
    {}
    QCoro::Task<QSet<QString>> programNames() override;

private:
    std::shared_ptr<ProcessRunner> runner_;
};

// Linux: reads /proc (the executable's base name and that of argv[0], so a
// Windows game under a compatibility layer is found by its .exe name too).
class ProcLister : public ProgramLister {
public:
    explicit ProcLister(QString procRoot = QStringLiteral("/proc")) : root_(std::move(procRoot)) {}
    QCoro::Task<QSet<QString>> programNames() override;
    // The synchronous walk, run off the UI thread by programNames.
    static QSet<QString> scan(const QString& procRoot);

private:
    QString root_;
};

// The lister of this platform.
std::shared_ptr<ProgramLister> systemProgramLister();

// Never fails: any failure answers the empty set.
QCoro::Task<QSet<QString>> runningProgramNames(ProgramLister& lister);
QCoro::Task<std::optional<QString>> detectRunningGame(ProgramLister& lister);

}  // namespace velmarth
