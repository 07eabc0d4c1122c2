// ecw verify: checks ECW files through the codec's own check of every block
// (ecwCodecVerifyFile), without decoding them; one line per file on
// standard output, exit status 1 when any is not sound.
#include "cli.h"
#include "codec.h"
#include "commands.h"

#include "platform.h"

namespace ecwtool {

// Problems with the options or the codec end the command before any file is looked at, whereas a
// bad file is only counted and reported, and the loop goes on to the next. The exit status comes
// from that count, so one bad file among many is enough for failure.
int runVerify(const Context &context) {
    const Arguments &args = context.args;
    std::ostream &out = context.out, &err = context.err;
    std::uint32_t threads = 0;
    if (std::string problem; !applyThreadsOption(args, threads, problem))
        return usageError(context.command, problem, err);
    CodecLibrary codec;
    std::string error;
    if (!codec.open(pluginFolder(args), error))
        return failure(err, error);
    // The entry point is tested before the loop because it is called through codec.verifyFile for
    // each file.
    if (!codec.verifyFile)
        return failure(err, "this codec cannot check files: it has no ecwCodecVerifyFile");

    std::size_t unsound = 0;
    for (const std::string &file : args.positional) {
        // Looked at between files; an interruption skips the remaining files and the summary.
        if (const int signal = platform::interruption())
            return interrupted(err, signal);
        const auto start = std::chrono::steady_clock::now();
        std::string reason;
        std::uint64_t blocks = 0, bytes = 0;
        if (!checkInputFile(file, true, reason)) {
            ++unsound;
            out << file << ": cannot read: " << reason << "\n";
            continue;
        }
        {
            const std::string name = platform::codecFileName(file);
            if (codec.verifyFile(name.c_str(), &blocks, &bytes) != NCS_SUCCESS) {
                reason = codec.lastFailure();
                // An empty reason means sound below, so a failure without a message must be given
                // one or it would be reported as a pass.
                if (reason.empty())
                    reason = "the codec found it unsound";
            }
        }
        if (!reason.empty()) {
            ++unsound;
            // Printed even in quiet mode, which drops only the lines for sound files and the
            // summary.
            out << file << ": damaged: " << reason << "\n";
        } else if (!context.quiet()) {
            const double seconds = secondsSince(start);
            out << file << ": sound, " << grouped(blocks) << " blocks, " << grouped(bytes) << " coded bytes, checked in "
                << fixed(seconds, 3) << " s";
            // The time must be above zero because it divides: 250,000,000 bytes in 0.5 s print as
            // 500 MB/s.
            if (context.verbose() && seconds > 0)
                out << " (" << fixed(double(bytes) / seconds / 1e6, 0) << " MB/s)";
            out << "\n";
        }
    }
    if (args.positional.size() > 1 && !context.quiet())
        out << args.positional.size() - unsound << " of " << args.positional.size() << " files sound\n";
    return unsound ? kExitFailure : kExitSuccess;
}

} // namespace ecwtool
