// Reading the device's lists and records, and finding blocks and groups by
// name. Lists come page by page (the selector is the index of the first
// entry, ListValue the number of entries in all), so kivo asks until it has
// them all. A number names a handle; anything else a name, looked up by
// listing and describing; "name:TEXT" forces a name that looks like a number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "session.h"

namespace kivo::cli {

struct BlockInfo {
  uint32_t handle = 0;
  std::string name;
  uint32_t attribute1 = 0;
  uint32_t attribute2 = 0;
  uint32_t size() const;
  uint32_t visibility() const;
  bool locked() const;
  bool lockedByMe() const;
  bool mine() const;
};

struct GroupInfo {
  uint32_t handle = 0;
  uint32_t scope = 0;
  std::string name;
  uint32_t permissions = 0;
};

// One page: fills up to *count entries, sets *total and *count.
using PageReader = std::function<uint32_t(uint32_t start, uint32_t* total, uint32_t* count, uint32_t* entries)>;

// Every entry of a paged list; throws the explained failure.
std::vector<uint32_t> ReadWholeList(const Application& app, const std::string& what, const PageReader& page);

std::vector<uint32_t> ListBlocks(const Application& app, bool all);
BlockInfo DescribeBlock(const Application& app, uint32_t handle);
std::vector<uint32_t> ListGroups(const Application& app, uint32_t scope);
GroupInfo DescribeGroup(const Application& app, uint32_t scope, uint32_t handle);

// The block named by text (a handle or a name); throws NotFound or
// InvalidArgument (ambiguous) with the candidates.
uint32_t ResolveBlock(const Application& app, const std::string& text);
// The same block with its attributes; a block found by name is not asked
// for them twice.
BlockInfo ResolveAndDescribeBlock(const Application& app, const std::string& text);
uint32_t ResolveGroup(const Application& app, uint32_t scope, const std::string& text);

// The JSON objects of kivo's output for a block and a group.
json::Value ToJson(const BlockInfo& block);
json::Value ToJson(const GroupInfo& group);

// Checks a new name against its limit (UTF-8 bytes) before anything is sent.
void CheckName(const std::string& name, size_t limit, const char* what);

}  // namespace kivo::cli
