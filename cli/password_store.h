// Where kivo reads passwords: a password file (its first line), an
// environment variable, or the terminal with echo off. Every password is
// read into SecretMemory and only ever copied from there into the
// connection record that hands it to the library.
//
// A password file must be a regular file (a FIFO would hang the run) that
// only its owner can read: a file that others can read has given the
// password away already, so kivo refuses it rather than use it. Links are
// followed (administrators link password files) and the file they reach is
// checked.
//
// The PasswordStore keeps the secrets of one selection of devices, each
// source read once however many devices share it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "failure.h"
#include "secret_memory.h"

namespace kivo::cli {

constexpr size_t kPasswordMax = 4096;

// One line of a password as read, in SecretMemory.
struct SecretLine {
  explicit SecretLine(size_t capacity) : memory(capacity) {}
  SecretMemory memory;
  size_t size = 0;
  const char* data() const { return static_cast<const char*>(memory.data()); }
};

// A failure for missing or refused credentials (exit code 4).
Failure CredentialsError(const std::string& message);

// The first line of the password file at path (the file checked as above).
// Throws Failure: kFile when it cannot be opened or read, kCredentials when
// it is not a regular file or others can read it.
std::unique_ptr<SecretLine> ReadPasswordFile(const std::string& path);

// The value of the environment variable name, copied; null when it is not
// set. ForgetEnvironmentPassword(name) wipes the variable's text in the
// environment and unsets it: the environment stays in the process (and any
// core dump of it) for the whole run.
std::unique_ptr<SecretLine> ReadPasswordVariable(const char* name);
void ForgetEnvironmentPassword(const char* name);

// Asks at the terminal (standard input) with echo off, prompt on standard
// error. Throws Failure (credentials) when nothing can be read.
std::unique_ptr<SecretLine> ReadPasswordFromTerminal(const std::string& prompt);

// The secrets of one selection. Add* runs on the main thread while the
// selection is made; Copy may run on any thread afterwards.
class PasswordStore {
 public:
  // The index of the password of the source named key ("file PATH",
  // "environment NAME", "prompt USER"), reading it with read the first time.
  int Add(const std::string& key, const std::function<std::unique_ptr<SecretLine>()>& read);
  // The index for key when it was added; -1 otherwise.
  int Find(const std::string& key) const;
  const SecretLine& At(int index) const { return *secrets_.at(static_cast<size_t>(index)); }
  size_t size() const { return secrets_.size(); }

 private:
  std::vector<std::unique_ptr<SecretLine>> secrets_;
  std::map<std::string, int> byKey_;
};

}  // namespace kivo::cli
