/*
 * Wraps one device handle so that tests can run group operations through bridge_dispatch_sync and
 * read typed answers instead of raw envelopes. Each Device method builds its Args, sends them with
 * call_on on its handle, and gives the result to Answer. Answer reads the action byte at once, and
 * its reader() stops the test on any failure before fields are read. Callers then read the fields
 * in wire order and call done() to check that no bytes are left over. CommitOut and Processed hold
 * the decoded records, and failure_of reads the error text from results that are expected to fail.
 */
#pragma once
// A device handle driven through bridge_dispatch_sync, with the decoders
// of the records that group operations return.
#include "wire_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wire {

// The fields are read in this order: commit bytes, a presence flag, the welcome bytes only when
// that flag is true, then the epoch.
struct CommitOut {
    Bytes commit;
    std::optional<Bytes> welcome;
    uint32_t epoch = 0;
};

// The fields appear in the order process reads them from the answer, ending with the self-removal
// flag and the epoch.
struct Processed {
    std::string kind;
    std::string sender;
    Bytes data;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool selfRemoved = false;
    uint32_t epoch = 0;
};

// The action byte and, for actions 1 and 3, the text.
struct Failure {
    uint8_t action = 0;
    std::string text;
};

inline Failure failure_of(const Bytes& result)
{
    Reader r(result);
    Failure f;
    f.action = r.u8();
    // A success leaves the text empty and does not check its payload.
    if (f.action != 0) {
        f.text = r.text();
        EXPECT_TRUE(r.done());
    }
    return f;
}

// Decodes a success or fails the test with the error text.
class Answer {
public:
    // Only the action byte and, on failure, the text are read here, so the reader is left at the
    // first payload field.
    explicit Answer(Bytes result) : r_(std::move(result))
    {
        action_ = r_.u8();
        if (action_ != 0) text_ = r_.text();
    }
    bool ok() const { return action_ == 0; }
    const std::string& text() const { return text_; }
    // Records the failure with its text and then throws, so a decoder never reads a failure's text
    // as if it were success data.
    Reader& reader()
    {
        EXPECT_EQ(action_, 0) << text_;
        if (action_ != 0) throw std::runtime_error("call failed: " + text_);
        return r_;
    }
    // Call this after the last field is read; any byte left over fails the test.
    void done() { EXPECT_TRUE(r_.done()); }

private:
    Reader r_;
    uint8_t action_;
    std::string text_;
};

class Device {
public:
    // Creates a new device and owns the reference that create returns.
    explicit Device(std::string_view identity) : handle_(create(identity)) {}
    // Takes over a handle the caller already holds a reference to, for example one from new_handle
    // on an import or join result.
    explicit Device(uint64_t handle) : handle_(handle) {}
    ~Device()
    {
        // Handle 0 marks a device that owns nothing to release.
        if (handle_ != 0) crypto_device_release(handle_);
    }
    // Copying is deleted so that the single reference is never released twice.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    uint64_t handle() const { return handle_; }
    // Returns the envelope undecoded, for tests that expect a failure or inspect its bytes.
    Bytes raw(int32_t id, const Args& args = Args()) const { return call_on(handle_, id, args); }

    void create_group(const std::string& g) const { expect_unit(raw(kCreateGroup, Args().text(g))); }
    void confirm(const std::string& g) const { expect_unit(raw(kConfirmCommit, Args().text(g))); }
    void discard(const std::string& g) const { expect_unit(raw(kDiscardCommit, Args().text(g))); }

    uint32_t epoch(const std::string& g) const
    {
        Answer a(raw(kEpoch, Args().text(g)));
        const uint32_t v = a.reader().u32();
        a.done();
        return v;
    }
    bool has_group(const std::string& g) const
    {
        Answer a(raw(kHasGroup, Args().text(g)));
        const bool v = a.reader().boolean();
        a.done();
        return v;
    }
    std::vector<std::string> members(const std::string& g) const
    {
        Answer a(raw(kMembers, Args().text(g)));
        auto v = a.reader().text_list();
        a.done();
        return v;
    }
    std::vector<Bytes> key_packages(uint32_t n) const
    {
        Answer a(raw(kNewKeyPackages, Args().u32(n)));
        auto v = a.reader().bytes_list();
        a.done();
        return v;
    }
    Bytes bytes_op(int32_t id, const Args& args) const
    {
        Answer a(raw(id, args));
        auto v = a.reader().bytes();
        a.done();
        return v;
    }
    Bytes group_info(const std::string& g) const { return bytes_op(kGroupInfo, Args().text(g)); }
    Bytes encrypt(const std::string& g, std::string_view text) const
    {
        return bytes_op(kEncrypt, Args().text(g).bytes(bytes_of(text)));
    }
    Bytes secret(const std::string& g, uint32_t n = 32) const
    {
        // Exports n bytes under a fixed label and the context bytes {1, 2}, so two members of the
        // same epoch can compare their results.
        return bytes_op(kExportSecret, Args().text(g).text("velmarth-chat voice").bytes({1, 2}).u32(n));
    }
    // Export takes no arguments beyond the handle that call_on adds.
    Bytes export_state() const { return bytes_op(kExport, Args()); }
    std::string join(const Bytes& welcome) const
    {
        Answer a(raw(kJoin, Args().bytes(welcome)));
        auto v = a.reader().text();
        a.done();
        return v;
    }
    CommitOut add(const std::string& g, const std::vector<Bytes>& kps) const
    {
        return commit_out(raw(kAddMembers, Args().text(g).bytes_list(kps)));
    }
    CommitOut remove(const std::string& g, const std::vector<std::string>& ids) const
    {
        return commit_out(raw(kRemoveMembers, Args().text(g).text_list(ids)));
    }
    CommitOut join_external(const Bytes& info) const { return commit_out(raw(kJoinExternal, Args().bytes(info))); }
    Processed process(const std::string& g, const Bytes& message) const
    {
        Answer a(raw(kProcess, Args().text(g).bytes(message)));
        auto& r = a.reader();
        Processed p;
        p.kind = r.text();
        p.sender = r.text();
        p.data = r.bytes();
        p.added = r.text_list();
        p.removed = r.text_list();
        p.selfRemoved = r.boolean();
        p.epoch = r.u32();
        a.done();
        return p;
    }

    // Static, so a commit result obtained through raw or another device can be decoded too.
    static CommitOut commit_out(const Bytes& result)
    {
        Answer a(result);
        auto& r = a.reader();
        CommitOut out;
        out.commit = r.bytes();
        if (r.boolean()) out.welcome = r.bytes();
        out.epoch = r.u32();
        a.done();
        return out;
    }

private:
    // A successful operation with no payload is exactly the single action byte 0; on a mismatch
    // the failure text is printed.
    static void expect_unit(const Bytes& r) { EXPECT_EQ(r, Bytes{0}) << failure_of(r).text; }

    uint64_t handle_;
};

}  // namespace wire
