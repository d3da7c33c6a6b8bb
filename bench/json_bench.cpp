// The strict JSON reader on 1 MiB texts of the shapes a back end, a file or a page message can
// take. Every case reads in one linear pass; the aim is well under 50 ms each.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "base/json.hpp"

namespace {

constexpr std::size_t kSize = 1'048'576;

// Repeats `item` between `open` and `close`, separated by commas, until the text is about kSize.
std::string fill(std::string_view open, std::string_view item, std::string_view close) {
  std::string text(open);
  while (text.size() + item.size() + 1 + close.size() <= kSize) {
    if (text.size() > open.size()) text += ',';
    text += item;
  }
  text += close;
  return text;
}

std::string numbered_members(std::string_view value) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kSize - 32; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":";
    text += value;
  }
  text += '}';
  return text;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void read(benchmark::State& state, const std::string& text, bool accepted) {
  for (auto _ : state) {
    auto value = kadrel::parse_json_strict(text);
    benchmark::DoNotOptimize(value);
    // The value is released outside the measure: that is the library's destructor, paid by
    // whoever holds the value, whatever reader made it.
    state.PauseTiming();
    const bool as_expected = value.has_value() == accepted;
    value = kadrel::Json();
    state.ResumeTiming();
    if (!as_expected) {
      state.SkipWithError(accepted ? "refused" : "accepted");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ArrayOfEmptyObjects(benchmark::State& state) { read(state, fill("[", "{}", "]"), true); }
void ArrayOfRecords(benchmark::State& state) {
  read(state, fill("[", R"({"id":"s-1","status":"ACTIVE","ok":true,"n":12})", "]"), true);
}
void ObjectOfEmptyObjects(benchmark::State& state) { read(state, numbered_members("{}"), true); }
void ObjectOfNumbers(benchmark::State& state) { read(state, numbered_members("1"), true); }
void LongString(benchmark::State& state) {
  read(state, "\"" + std::string(kSize - 2, 'x') + "\"", true);
}
void EscapedStrings(benchmark::State& state) { read(state, fill("[", R"("\u00e9\n\"\\ \u2603")", "]"), true); }
void NestingWithinTheCap(benchmark::State& state) { read(state, fill("[", nested(127), "]"), true); }
void NestingPastTheCap(benchmark::State& state) { read(state, nested(kSize / 2), false); }
void DuplicateKeyAtTheEnd(benchmark::State& state) {
  std::string text = numbered_members("1");
  text.back() = ',';
  text += R"("k0":2})";
  read(state, text, false);
}

BENCHMARK(ArrayOfEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayOfRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectOfEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectOfNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(LongString)->Unit(benchmark::kMillisecond);
BENCHMARK(EscapedStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(NestingWithinTheCap)->Unit(benchmark::kMillisecond);
BENCHMARK(NestingPastTheCap)->Unit(benchmark::kMillisecond);
BENCHMARK(DuplicateKeyAtTheEnd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
