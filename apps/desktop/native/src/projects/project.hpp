// The record of one screen recording, stored as project.json in the recording's folder and shown to the page.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"

namespace projects {

enum class ProjectStatus { RECORDING, RECOVERABLE, READY, UPLOADING, UPLOADED, FAILED };

struct UploadedPart {
    std::uint32_t partNumber = 0;
    std::string etag;
    std::string checksumSha256;

    friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

struct Project {
    std::string id;
    std::string title;
    ProjectStatus status = ProjectStatus::RECORDING;
    std::filesystem::path mediaPath;
    std::uint64_t durationMs = 0;
    support::UtcDateTime createdAt;
    support::UtcDateTime updatedAt;
    std::optional<std::string> uploadSessionId;
    std::optional<std::string> recordingId;
    std::string completionKey;
    std::vector<UploadedPart> uploadedParts;
    std::optional<std::string> failure;

    friend bool operator==(const Project&, const Project&) = default;
};

// project.json never holds more than this: the program writes a title of at most 160 characters, a media path
// no longer than the system allows (32,767 UTF-16 units on Windows), short texts of its own and no uploaded
// part, a few hundred kilobytes at the very most even escaped. A larger file is not read.
inline constexpr std::uint64_t project_file_bytes_bound = 1 << 20;

// project.json: pretty, two-space indent, no line break after the last brace. Fails only for a media path
// that is not valid UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, std::string> write_project_file(const Project& project);
// Command results and event payloads: compact.
std::expected<std::string, std::string> write_project_compact(const Project& project);
// The bytes of a project.json; failures read "<message> at line L column C".
std::expected<Project, std::string> read_project_file(std::string_view bytes);

}  // namespace projects

template <>
struct support::json::Enum<projects::ProjectStatus> {
    static constexpr std::array<std::string_view, 6> names = {"RECORDING", "RECOVERABLE", "READY",
                                                              "UPLOADING", "UPLOADED",    "FAILED"};
};

template <>
struct support::json::Record<projects::UploadedPart> {
    using T = projects::UploadedPart;
    static constexpr std::string_view name = "UploadedPart";
    static constexpr auto fields = std::make_tuple(field("partNumber", &T::partNumber), field("etag", &T::etag),
                                                   field("checksumSha256", &T::checksumSha256));
};

template <>
struct support::json::Record<projects::Project> {
    using T = projects::Project;
    static constexpr std::string_view name = "Project";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("title", &T::title), field("status", &T::status), field("mediaPath", &T::mediaPath),
        field("durationMs", &T::durationMs), field("createdAt", &T::createdAt), field("updatedAt", &T::updatedAt),
        field("uploadSessionId", &T::uploadSessionId), field("recordingId", &T::recordingId),
        field("completionKey", &T::completionKey), field("uploadedParts", &T::uploadedParts),
        field("failure", &T::failure));
};
