#pragma once
// Writes unpacked entries below one folder without ever following a symbolic link that is already there:
// every folder is entered with O_NOFOLLOW from the folder above it, and files are opened the same way.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace lanterna {

class ExtractTarget {
public:
    ~ExtractTarget();
    ExtractTarget(ExtractTarget&& other) noexcept;
    ExtractTarget(const ExtractTarget&) = delete;
    ExtractTarget& operator=(const ExtractTarget&) = delete;
    ExtractTarget& operator=(ExtractTarget&&) = delete;

    // Opens the target folder itself (which the user named, so a link there is followed).
    static Result<ExtractTarget> open(const std::filesystem::path& folder);

    // Creates the folder `relative` ("/"-separated) and its missing parents below the target.
    // Fails with "Failed to create {}: {}".
    Status create_folder(std::string_view relative);

    // Creates the parents of `relative` and writes the file, creating or truncating it.
    // Fails with "Failed to create {}: {}" (the parent folder) or "Failed to write {}: {}" (the file).
    Status write_file(std::string_view relative, std::string_view bytes);

private:
    explicit ExtractTarget(std::filesystem::path folder, int fd) : folder_(std::move(folder)), root_fd_(fd) {}
    // A descriptor of the folder `components` below the target (cached), creating what is missing.
    Result<int> enter(const std::vector<std::string>& components, std::string& failure);
    void forget_folders();

    std::filesystem::path folder_;
    int root_fd_ = -1;
    std::unordered_map<std::string, int> folders_;
};

// Splits an entry name into its components, dropping empty and "." ones.
std::vector<std::string> entry_components(std::string_view relative);

}  // namespace lanterna
