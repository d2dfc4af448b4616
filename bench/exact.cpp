/*
 * Counts host instructions per frame for each module by running counter programs under callgrind,
 * several at a time. count_exactly queues the jobs of every module, start forks each into its own
 * directory, and finish waits for it, reads its dumps and writes the result through pointers into
 * the returned vector. A job yields totals for two run lengths, and their difference divided by
 * the frames leaves out the cost both share. Any failed job ends the whole count with an
 * exception.
 */
#include "exact.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/checks.hpp"
#include "flight.hpp"

namespace bench {

namespace fs = std::filesystem;

namespace {

// An unset PATH falls back to /usr/bin:/bin, and empty entries are skipped. The full path matters
// because start uses execv, which does no search of its own.
std::string valgrind() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/valgrind").c_str(), X_OK) == 0) return dir + "/valgrind";
    throw std::runtime_error("--exact counts with callgrind, and valgrind is not installed (scripts/packages.txt lists it)");
}

// One child: a counter under callgrind, and where its counts go.
struct Job {
    std::vector<std::string> argv;
    fs::path dir;
    // Both point into an ExactCounts that must outlive the job; a null floor means that only the
    // rig's count is wanted.
    double* rig;
    double* floor = nullptr;
    pid_t pid = -1;
};

// The counts callgrind dumped in dir: label ("rig 200") to instructions.
std::map<std::string, double> dumps(const fs::path& dir) {
    std::map<std::string, double> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("cg.out", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::string line, label;
        // Stays -1 until a count line is read, so a dump without one is dropped below while a true
        // zero is kept.
        double total = -1;
        while (std::getline(in, line)) {
            // The prefix is 31 characters long, so the label is what the counter passed with its
            // dump request. Dumps triggered otherwise get no label and are ignored.
            if (line.rfind("desc: Trigger: Client Request: ", 0) == 0) label = line.substr(31);
            if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
                total = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
        }
        if (!label.empty() && total >= 0) out[label] = total;
    }
    return out;
}

void start(Job& job) {
    fs::create_directories(job.dir);
    job.pid = fork();
    if (job.pid < 0) throw std::runtime_error("cannot start a counter");
    if (job.pid == 0) {
        const int out = open((job.dir / "output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1), dup2(out, 2);
        std::vector<char*> args;
        for (std::string& a : job.argv) args.push_back(a.data());
        // execv needs the null end; the pointers borrow the strings of job.argv.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails; finish then reports status 127 as a failed count.
        _exit(127);
    }
}

void finish(Job& job, int frames) {
    int status = 0;
    if (waitpid(job.pid, &status, 0) != job.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(job.dir / "output.txt");
        std::stringstream text;
        text << in.rdbuf();
        std::string command;
        for (const std::string& a : job.argv) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error("the count failed: " + command + "\n" + text.str());
    }
    const auto counted = dumps(job.dir);
    auto per_frame = [&](const std::string& side) {
        const auto one = counted.find(side + " " + std::to_string(frames));
        const auto two = counted.find(side + " " + std::to_string(2 * frames));
        if (one == counted.end() || two == counted.end())
            throw std::runtime_error("callgrind left no count of the " + side + "'s frames in " + job.dir.string());
        // With 200 frames, totals of 1,100,000 and 2,100,000 give 1,000,000 / 200 = 5,000 a frame;
        // the shared 100,000 cancels out.
        return (two->second - one->second) / frames;
    };
    *job.rig = per_frame("rig");
    if (job.floor) *job.floor = per_frame("floor");
}

}  // namespace

std::vector<ExactCounts> count_exactly(const std::vector<std::string>& paths, int frames) {
    const std::string tool = valgrind();
    const fs::path root = fs::temp_directory_path() / ("gauge-bench-exact-" + std::to_string(getpid()));
    // Sized once and never grown, since the jobs keep pointers to its elements; without is
    // likewise resized before its addresses are taken.
    std::vector<ExactCounts> counts(paths.size());
    std::vector<Job> jobs;
    for (size_t m = 0; m < paths.size(); ++m) {
        ExactCounts& c = counts[m];
        c.module = stem(paths[m]);
        c.without.resize(rig::checks::kCount);
        auto job = [&](const char* counter, std::vector<std::string> without, double* rig, double* floor) {
            std::vector<std::string> argv = {tool,
                                             "--tool=callgrind",
                                             "--collect-atstart=no",
                                             "--smc-check=all-non-file",
                                             "--callgrind-out-file=" + (root / std::to_string(jobs.size()) / "cg.out").string(),
                                             counter,
                                             paths[m],
                                             std::to_string(frames)};
            for (const std::string& w : without) argv.insert(argv.end(), {"--without", w});
            jobs.push_back({std::move(argv), root / std::to_string(jobs.size()), rig, floor});
        };
        job(GAUGE_FRAMES, {}, &c.rig, &c.floor);
        job(GAUGE_FRAMES_MEASURE, {}, &c.measured, nullptr);
        std::vector<std::string> all;
        for (size_t i = 0; i < rig::checks::kCount; ++i) {
            job(GAUGE_FRAMES_MEASURE, {std::string(rig::checks::kChecks[i].name)}, &c.without[i], nullptr);
            all.emplace_back(rig::checks::kChecks[i].name);
        }
        job(GAUGE_FRAMES_MEASURE, all, &c.without_all, nullptr);
    }
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (size_t next = 0, done = 0; done < jobs.size();) {
            while (next < jobs.size() && next - done < cores) start(jobs[next++]);
            finish(jobs[done++], frames);
        }
    } catch (...) {
        // Children still running are waited for before their directories are removed. Jobs never
        // started keep pid -1, which waitpid would take as any child.
        for (Job& j : jobs)
            if (j.pid > 0) waitpid(j.pid, nullptr, 0);
        fs::remove_all(root);
        throw;
    }
    fs::remove_all(root);
    return counts;
}

}  // namespace bench
