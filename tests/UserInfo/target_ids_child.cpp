// Writes the ids of the first five targets of a fresh process, one a line,
// to the file named by its argument.
#include <fstream>

#include "TargetTestEnv.h"
#include "UserInfo/TargetGroup.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ofstream out(argv[1]);
    init_target_env();
    const auto group = singleton_TargetGroup();
    for (int i = 0; i < 5; ++i) group->store_roi(BoundBox<float>(0, 0, 1, 1), false, POINT, HUMAN, "");
    for (const auto& entry : group->fetch_property(targetupdater::kReader, false)) {
        out << entry.second.id << "\n";
    }
    return 0;
}
