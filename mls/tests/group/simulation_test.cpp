// A seeded random run of one group: adds, removes, external re-joins,
// application messages and store export/import, with every current member
// checked for agreement after each step.
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace mls {
namespace {

// A fixed time and seed make every run repeat the same sequence. The seed is printed by the test.
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint32_t kSeed = 20261214;
constexpr int kSteps = 240;
// Remove happens only above kMinMembers. Add and external join happen only below kMaxMembers, as
// checked when the step is chosen.
constexpr size_t kMinMembers = 8;
constexpr size_t kMaxMembers = 14;

// Store and keys belong to this Client. The store is held by pointer so reload() can swap it for a
// copy.
struct Client {
    std::string name;
    std::unique_ptr<MemoryStore> store = std::make_unique<MemoryStore>();
    crypto::SignatureKeyPair keys = crypto::SignatureKeyPair::generate();
    CredentialWithKey who;

    explicit Client(std::string n) : name(std::move(n))
    {
        who.credential = Credential::basic(to_bytes(name));
        who.signature_key = keys.public_key;
    }
    // Each call loads the group again from the store, so every operation starts from what earlier
    // ones stored.
    Group group(ByteView id) const { return std::move(*Group::load(*store, id)); }
};

class Simulation {
public:
    explicit Simulation(uint32_t seed) : rng_(seed) {}

    void run(int steps)
    {
        // Member-0 creates the group, and adds follow until the group has kMinMembers.
        clients_.push_back(std::make_unique<Client>("member-0"));
        Group::create(*clients_[0]->store, group_id_, clients_[0]->who, clients_[0]->keys.private_key, {}, kNow);
        members_.push_back(0);
        while (members_.size() < kMinMembers) add();
        check("setup");
        for (int step = 0; step < steps; ++step) {
            const int choice = pick(0, 99);
            std::string what;
            // The ranges are tried in order. If a guard fails, the choice falls through to the
            // next branch. Example: with 14 members a choice of 10 skips add, and since 14 is
            // above the minimum it removes someone instead.
            if (choice < 20 && members_.size() < kMaxMembers) {
                add();
                what = "add";
            } else if (choice < 35 && members_.size() > kMinMembers) {
                remove();
                what = "remove";
            } else if (choice < 45) {
                rejoin();
                what = "external rejoin";
            } else if (choice < 52 && members_.size() < kMaxMembers) {
                external_newcomer();
                what = "external join";
            } else if (choice < 60) {
                competing_commits();
                what = "competing commits";
            } else if (choice < 70) {
                reload();
                what = "export/import";
            } else {
                send();
                what = "application message";
            }
            check("step " + std::to_string(step) + " (" + what + ")");
            // An ASSERT inside a helper only returns from that helper, so the run stops here once
            // any fatal failure has been recorded.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

private:
    // Both bounds are inclusive.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Returns a client index taken uniformly from the current members.
    size_t any_member() { return members_[static_cast<size_t>(pick(0, static_cast<int>(members_.size()) - 1))]; }

    size_t new_client()
    {
        // The number in each name is the client's index, so every name made here is unique.
        // remove() relies on this to find a leaf by identity.
        clients_.push_back(std::make_unique<Client>("member-" + std::to_string(clients_.size())));
        return clients_.size() - 1;
    }

    // Delivers a commit to everyone but its sender; the removed see that they are.
    void deliver_commit(size_t sender, const Bytes& commit, const std::vector<size_t>& removed)
    {
        for (size_t m : members_) {
            // The sender is skipped. An external newcomer is not in members_ yet, so it is not
            // visited either.
            if (m == sender) continue;
            auto p = clients_[m]->group(group_id_).process(commit, kNow);
            ASSERT_EQ(p.kind, ProcessedMessage::Kind::commit);
            const bool expect_removed = std::find(removed.begin(), removed.end(), m) != removed.end();
            // Every receiver must report self-removal exactly when it is in `removed`. After that,
            // the removed are dropped from members_.
            ASSERT_EQ(p.self_removed, expect_removed) << clients_[m]->name;
        }
        std::erase_if(members_,
                      [&](size_t m) { return std::find(removed.begin(), removed.end(), m) != removed.end(); });
    }

    void add()
    {
        const size_t committer = any_member();
        // One or two joiners go into a single commit and share one Welcome.
        const int count = pick(1, 2);
        std::vector<size_t> joiners;
        std::vector<KeyPackage> kps;
        for (int i = 0; i < count; ++i) {
            const size_t j = new_client();
            joiners.push_back(j);
            Client& c = *clients_[j];
            kps.push_back(generate_key_package(*c.store, c.who, c.keys.private_key, kNow).key_package);
        }
        // Every other member processes the commit before the committer confirms it. Only then do
        // the joiners open the Welcome.
        auto out = clients_[committer]->group(group_id_).commit(kps, {}, clients_[committer]->keys.private_key, kNow);
        ASSERT_TRUE(out.welcome);
        deliver_commit(committer, out.commit, {});
        clients_[committer]->group(group_id_).confirm_commit();
        for (size_t j : joiners) {
            ASSERT_EQ(Group::join(*clients_[j]->store, *out.welcome, {}), group_id_);
            members_.push_back(j);
        }
    }

    void remove()
    {
        const size_t committer = any_member();
        size_t victim = committer;
        while (victim == committer) victim = any_member();
        auto g = clients_[committer]->group(group_id_);
        uint32_t leaf = 0;
        for (const auto& m : g.members())
            if (m.identity == to_bytes(clients_[victim]->name)) leaf = m.leaf_index;
        auto out = g.commit({}, {leaf}, clients_[committer]->keys.private_key, kNow);
        deliver_commit(committer, out.commit, {victim});
        clients_[committer]->group(group_id_).confirm_commit();
    }

    // A member loses its state and comes back with the same identity.
    void rejoin()
    {
        const size_t who = any_member();
        size_t source = who;
        while (members_.size() > 1 && source == who) source = any_member();
        const Bytes info = clients_[source]->group(group_id_).group_info(clients_[source]->keys.private_key);
        // The fresh client keeps the name but gets a new signature key and an empty store.
        auto fresh = std::make_unique<Client>(clients_[who]->name);
        auto out = Group::join_external(*fresh->store, info, fresh->who, fresh->keys.private_key, {}, kNow);
        deliver_commit(who, out.commit, {});
        // The old appearance saw its own removal above; swap in the new one.
        clients_[who] = std::move(fresh);
    }

    void external_newcomer()
    {
        const size_t source = any_member();
        const Bytes info = clients_[source]->group(group_id_).group_info(clients_[source]->keys.private_key);
        const size_t j = new_client();
        auto out =
            Group::join_external(*clients_[j]->store, info, clients_[j]->who, clients_[j]->keys.private_key, {}, kNow);
        // Every existing member processes the newcomer's external commit. Only after that is the
        // newcomer counted as a member.
        deliver_commit(j, out.commit, {});
        members_.push_back(j);
    }

    // Two members commit in the same epoch; the first one delivered wins and
    // the loser's pending commit is dropped when it processes the winner.
    void competing_commits()
    {
        const size_t a = any_member();
        size_t b = a;
        while (b == a) b = any_member();
        // Both joiners get key packages, but only ja ever joins. jb stays in clients_ and never
        // enters members_.
        const size_t ja = new_client();
        const size_t jb = new_client();
        auto kpa = generate_key_package(*clients_[ja]->store, clients_[ja]->who, clients_[ja]->keys.private_key, kNow);
        auto kpb = generate_key_package(*clients_[jb]->store, clients_[jb]->who, clients_[jb]->keys.private_key, kNow);
        auto out_a = clients_[a]->group(group_id_).commit({kpa.key_package}, {}, clients_[a]->keys.private_key, kNow);
        // b's commit is made but never delivered. Once b processes a's commit, b must still be
        // operational.
        auto out_b = clients_[b]->group(group_id_).commit({kpb.key_package}, {}, clients_[b]->keys.private_key, kNow);
        (void)out_b;
        deliver_commit(a, out_a.commit, {});
        ASSERT_EQ(clients_[b]->group(group_id_).status(), GroupStatus::operational);
        clients_[a]->group(group_id_).confirm_commit();
        ASSERT_EQ(Group::join(*clients_[ja]->store, *out_a.welcome, {}), group_id_);
        members_.push_back(ja);
    }

    void reload()
    {
        Client& c = *clients_[any_member()];
        auto copy = std::make_unique<MemoryStore>();
        // The member's whole state is copied into a new store and the old one is released. Later
        // loads then come only from the copy.
        copy->replace_all(c.store->entries());
        c.store = std::move(copy);
    }

    void send()
    {
        const size_t sender = any_member();
        // A running counter makes each message text different, so a stale or replayed message
        // would not match.
        const Bytes text = to_bytes("message " + std::to_string(sent_++));
        const Bytes msg = clients_[sender]->group(group_id_).encrypt(text, clients_[sender]->keys.private_key);
        for (size_t m : members_) {
            if (m == sender) continue;
            auto p = clients_[m]->group(group_id_).process(msg, kNow);
            ASSERT_EQ(p.kind, ProcessedMessage::Kind::application);
            ASSERT_EQ(p.data, text);
            ASSERT_EQ(p.sender_identity, to_bytes(clients_[sender]->name));
        }
    }

    void check(const std::string& where)
    {
        SCOPED_TRACE(where);
        // The first member's view is the reference that every member, including itself, is checked
        // against.
        const Group first = clients_[members_[0]]->group(group_id_);
        std::vector<Bytes> expected_members;
        for (const auto& m : first.members()) expected_members.push_back(m.identity);
        // The tree must hold exactly as many members as members_ tracks.
        ASSERT_EQ(expected_members.size(), members_.size());
        // Using `where` as the export context gives each check a different secret, so a match
        // shows that the current epochs agree.
        const Bytes exported = first.export_secret("simulation", to_bytes(where), 32);
        for (size_t m : members_) {
            const Group g = clients_[m]->group(group_id_);
            ASSERT_EQ(g.status(), GroupStatus::operational) << clients_[m]->name;
            ASSERT_EQ(g.epoch(), first.epoch()) << clients_[m]->name;
            ASSERT_EQ(g.epoch_authenticator(), first.epoch_authenticator()) << clients_[m]->name;
            std::vector<Bytes> ids;
            for (const auto& x : g.members()) ids.push_back(x.identity);
            ASSERT_EQ(ids, expected_members) << clients_[m]->name;
            ASSERT_EQ(g.export_secret("simulation", to_bytes(where), 32), exported) << clients_[m]->name;
        }
    }

    std::mt19937 rng_;
    const Bytes group_id_ = to_bytes("simulated group");
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<size_t> members_;  // indices into clients_
    int sent_ = 0;
};

TEST(Simulation, MembersAgreeThroughRandomChanges)
{
    // The seed is printed so a failing run can be identified and repeated.
    std::cout << "seed " << kSeed << "\n";
    Simulation sim(kSeed);
    sim.run(kSteps);
}

}  // namespace
}  // namespace mls
