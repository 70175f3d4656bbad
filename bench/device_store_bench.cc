// Registry authentication and enrollment throughput on a store of 10 000 devices, next to the
// bare cryptography, so that the cost of the per-call connection shows.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tessovar/core/device_keys.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using namespace tessovar;

// Half of these rows carry the shared public key, so the store holds both keyed and secret-only
// devices at a realistic size.
constexpr int DEVICES = 10000;
const std::string NONCE = "bench-nonce-0123456789";

// Built once per process through fixture(); every benchmark reuses the same temporary database,
// key pair and precomputed credentials.
struct Fixture {
  fs::path directory;
  std::unique_ptr<server::DeviceStore> store;
  core::DeviceKeyPair keys;
  std::string secret = "dev_bench-secret";
  std::string signature;
  std::string proof;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tessovar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    store = std::make_unique<server::DeviceStore>(directory / "devices.sqlite3");
    keys = core::generate_device_keypair();
    server::SqliteConnection db(store->db_path(), 5000);
    // Inserting all rows inside one transaction keeps setup to a single commit instead of one per
    // row.
    db.exec("BEGIN");
    for (int i = 0; i < DEVICES; ++i) {
      // Even indices get the public key and odd ones an empty string: node_5000 is keyed and
      // node_5001 is not, which is why the signature and the proof below use those two names.
      // Every row gets the hash of the same secret.
      const bool keyed = i % 2 == 0;
      db.prepare(
            "INSERT INTO devices(node_id, secret_hash, created_at, public_key) "
            "VALUES(?, ?, ?, ?)")
          .bind(1, "node_" + std::to_string(i))
          .bind(2, server::hash_secret(secret))
          .bind(3, 1.0 * i)
          .bind(4, keyed ? keys.public_key : std::string())
          .run();
    }
    db.exec("COMMIT");
    // Computed once here so that the timed loops measure only verification, not signing or proof
    // building.
    signature = core::sign_device_challenge(keys.private_key, "node_5000", NONCE);
    proof = core::device_auth_proof("node_5001", secret, NONCE);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

// The function-local static builds the fixture on first use and destroys it at normal exit, which
// removes the temporary directory.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        core::verify_device_challenge(f.keys.public_key, "node_5000", NONCE, f.signature));
  }
}
BENCHMARK(BM_BareEd25519Verify);

void BM_VerifyDeviceSignature(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Goes through the store, so the difference to BM_BareEd25519Verify is what the store adds
    // around the same signature check.
    if (!f.store->verify_device_signature("node_5000", NONCE, f.signature)) {
      state.SkipWithError("signature refused");
    }
  }
}
BENCHMARK(BM_VerifyDeviceSignature);

void BM_BareHmacProof(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::device_auth_proof("node_5001", f.secret, NONCE));
  }
}
BENCHMARK(BM_BareHmacProof);

void BM_VerifyDeviceProof(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Same comparison for the shared-secret path: the difference to BM_BareHmacProof is the
    // store's own cost.
    if (!f.store->verify_device_proof("node_5001", NONCE, f.proof)) {
      state.SkipWithError("proof refused");
    }
  }
}
BENCHMARK(BM_VerifyDeviceProof);

// One connection with its pragmas and one read by primary key: the floor of every call.
void BM_ConnectionAndOneRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->device_auth_version("node_5000"));
}
BENCHMARK(BM_ConnectionAndOneRead);

void BM_EnrollDevice(benchmark::State& state) {
  Fixture& f = fixture();
  static int next = 0;  // the function runs several times; node names must stay fresh
  for (auto _ : state) {
    // Creating the code and the node name is left out of the timing, so each iteration measures
    // only enroll_device with a fresh, unused code.
    state.PauseTiming();
    const std::string code = f.store->create_enrollment().enrollment_code;
    const std::string node = "node_enroll_" + std::to_string(next++);
    state.ResumeTiming();
    f.store->enroll_device({.node_id = node, .enrollment_code = code});
  }
}
BENCHMARK(BM_EnrollDevice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
