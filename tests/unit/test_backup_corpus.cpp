// The backup decode fuzz corpus, replayed on every run through the same path
// and the same rules as the fuzz target, and held to the verdict that each
// seed's name announces.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/backup_decode_check.h"
#include "tool_test.h"

namespace {

std::vector<std::string> corpus_files() {
    std::vector<std::string> names;
    if (DIR *directory = opendir(OVRIK_BACKUP_CORPUS_DIR)) {
        while (dirent *entry = readdir(directory))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string file_bytes(const std::string &name) {
    std::ifstream file(std::string(OVRIK_BACKUP_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

class BackupCorpus : public state_directory_test {};

TEST_F(BackupCorpus, EverySeedGetsTheVerdictItsNameAnnounces) {
    int accepted = 0, rejected = 0;
    for (const std::string &name : corpus_files()) {
        SCOPED_TRACE(name);
        std::string bytes = file_bytes(name);
        int loaded = 0;
        const char *failure =
            check_backup_decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &loaded);
        EXPECT_EQ(failure, nullptr) << failure;
        if (starts_with(name, "accept-")) {
            EXPECT_EQ(loaded, 1);
            accepted++;
        } else if (starts_with(name, "reject-")) {
            EXPECT_EQ(loaded, -1);
            rejected++;
        }
    }
    // Both verdicts must be represented, or the replay proves little.
    EXPECT_GE(accepted, 5);
    EXPECT_GE(rejected, 30);
}

} // namespace
