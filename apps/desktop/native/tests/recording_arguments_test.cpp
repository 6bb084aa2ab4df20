// Odd arguments: every spelling of a project id names its project, and a NUL that would cut a device name
// short is refused.
#include "recording_safety_fixture.hpp"

namespace {

using namespace tarnel_test::safety;

class ArgumentTest : public SafetyTest {};

TEST_F(ArgumentTest, EverySpellingOfAnIdNamesItsProject) {
    // cat stays alive until its standard input closes and writes no media file, which is enough
    // here: the tests look at ids and folders, not at the recording.
    env_.spawn = [](const lib::CaptureOptions&, const fs::path&) -> std::expected<lib::RecorderProcess, std::string> {
        support::SpawnOptions o;
        o.in = support::Stdio::pipe;
        auto child = support::spawn({"cat"}, o);
        if (!child) return std::unexpected(child.error());
        lib::RecorderProcess process{};
        process.ffmpeg = std::move(*child);
        return process;
    };
    const auto o = screen("Spelled");

    // For "ab-cd" this gives "AB-CD", "{ab-cd}", "urn:uuid:ab-cd", "abcd" and "{AB-CD}".
    auto spellings = [](const std::string& id) {
        std::string upper = id, simple;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char ch : id) {
            if (ch != '-') simple += ch;
        }
        return std::vector<std::string>{upper, "{" + id + "}", "urn:uuid:" + id, simple, "{" + upper + "}"};
    };

    // The running recording is protected under every spelling.
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_TRUE(started) << started.error();
    for (const auto& id : spellings(started->id)) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lib::delete_project(env_, state_, id).error(), "Stop the recording before deleting it");
        ASSERT_TRUE(lib::reveal_project(env_, id));
        // The folder carries the id as start_recording returned it, so a path built from the given
        // spelling would point nowhere.
        EXPECT_EQ(revealed_.back(), root_ / started->id);
    }
    ASSERT_TRUE(lib::stop_recording(env_, state_));

    // Once stopped, each spelling deletes that project.
    for (const auto& pick : {0, 1, 2, 3, 4}) {
        // A delete uses up its project, so each spelling gets a new one.
        auto made = lib::start_recording(env_, state_, o);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(lib::stop_recording(env_, state_));
        const std::string id = spellings(made->id)[static_cast<std::size_t>(pick)];
        SCOPED_TRACE(id);
        ASSERT_TRUE(fs::exists(root_ / made->id));
        ASSERT_TRUE(lib::delete_project(env_, state_, id));
        EXPECT_FALSE(fs::exists(root_ / made->id)) << "answered done and deleted nothing";
    }
    // The first project is stopped but still on disk; an unclosed brace must not be read as its
    // id.
    EXPECT_EQ(lib::delete_project(env_, state_, "{" + started->id).error(), "Invalid project ID");
    EXPECT_EQ(lib::reveal_project(env_, "urn:uuid:xyz").error(), "Invalid project ID");
}


TEST_F(ArgumentTest, ANulInTheMicrophoneNameIsRefused) {
    auto o = screen("Mic");
    // The length is given because a plain C string would end at the NUL: 7 characters, the NUL and
    // 14 more make 22.
    o.microphoneId = std::string("virtmic\0-i /etc/passwd", 22);
    auto plan = lib::plan_recording(o);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "The microphone name holds a NUL character");
    auto started = lib::start_recording(env_, state_, o);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The microphone name holds a NUL character");
    // The refused start must not leave a recording marked as active, which would block the next
    // one.
    EXPECT_FALSE(*state_.active.lock().value());
}


}  // namespace
