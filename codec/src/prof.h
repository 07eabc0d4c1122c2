/*
 * Adds up time and run counts per category over all threads in shared atomics, and prints the
 * categories that ran to stderr at program exit if ECW_PROF is set.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace ecw::prof {
enum Cat { StripeWorker, StripeInline, LiftLow, LiftHigh, Make, FinishPart, CollectWait, FinishCaller, Line, Close, SetView, Open, NCat };
inline std::atomic<long long> ns[NCat];
inline std::atomic<long long> cnt[NCat];
inline thread_local bool inMake = false;
inline long long now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
/* Nested scopes each count their full span, so categories can overlap. */
struct Scope { Cat c; long long t; Scope(Cat c_) : c(c_), t(now()) {} ~Scope() { ns[c] += now() - t; cnt[c]++; } };
/* The names must stay in the order of Cat. */
struct Printer { ~Printer() { if (!std::getenv("ECW_PROF")) return; const char *n[] = {"stripeWorker","stripeInline","liftLow","liftHigh","make","finishPart","collectWait","finishCaller","line","close","setView","open"}; for (int i = 0; i < NCat; ++i) if (cnt[i]) std::fprintf(stderr, "%-13s %8.2f ms %lld\n", n[i], double(ns[i].load()) / 1e6, (long long)cnt[i]); } };
inline Printer printer;
}
