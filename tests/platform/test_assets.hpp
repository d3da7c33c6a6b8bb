#pragma once
// An asset table made at test time: each file compressed as the build tool does for this system.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "support/asset_stream.hpp"

namespace kadrel::testing {

class TestAssets {
 public:
  void add(std::string key, const std::string& content) { add_raw(std::move(key), compress_asset_stream(content)); }
  void add_raw(std::string key, std::vector<std::uint8_t> stored) {
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    data_.push_back(std::move(stored));
    rebuild();
  }
  void add_hash(std::string value, bool script = true) {
    hash_texts_.push_back(std::make_unique<std::string>(std::move(value)));
    hashes_.push_back({*hash_texts_.back(), script});
    table_.global_hashes = hashes_;
  }
  const platform::AssetTable& table() const { return table_; }

 private:
  void rebuild() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({*keys_[i], data_[i].data(), data_[i].size()});
    }
    table_.entries = entries_;
  }
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<platform::AssetEntry> entries_;
  std::vector<std::unique_ptr<std::string>> hash_texts_;
  std::vector<platform::AssetHash> hashes_;
  platform::AssetTable table_;
};

}  // namespace kadrel::testing
