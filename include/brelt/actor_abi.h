/*
 * The brelt actor engine boundary: the C records that cross between the
 * engine (host) and an actor plug-in, and the ten functions a plug-in exports.
 * Shared by the plug-in, the development host and the tests; valid C and C++.
 *
 * Ownership: whoever receives an OwnedBuf owns it and releases it exactly
 * once, through its own `free` or by adopting the bytes. Buffers passed by
 * pointer to a host slot are the host's from then on; the record itself lives
 * only for the call, so the host copies its four words before returning.
 */
#ifndef BRELT_ACTOR_ABI_H
#define BRELT_ACTOR_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define BRELT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BRELT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define BRELT_ACTOR_ABI_MAGIC UINT64_C(0x424C544142490001)
#define BRELT_ACTOR_ABI_VERSION 13u
#define BRELT_HOST_API_SLOTS 43

/* Releases the bytes of an OwnedBuf; supplied by whoever allocated them. */
typedef void (*brelt_free_fn)(uint8_t* data, uint64_t len, uint64_t cap);

typedef struct OwnedBuf {
  uint8_t* data;      /* never null; an empty buffer uses the address 1 */
  uint64_t len;       /* valid bytes */
  uint64_t cap;       /* size of the allocation; 0 when it owns none */
  brelt_free_fn free; /* release function of the allocator */
} OwnedBuf;

/* Status 0 is success (buf holds the result); any other a UTF-8 error text.
 * The plug-in reports 0, 2 or 3 on exit and makes 4 itself for a completion
 * channel that closed without a result. */
typedef struct SendResult {
  uint32_t status;
  uint32_t padding;
  OwnedBuf buf;
} SendResult;

enum {
  BRELT_STATUS_OK = 0,
  BRELT_STATUS_FAILED = 1,
  BRELT_STATUS_RUN_FAILED = 2,
  BRELT_STATUS_DROPPED = 3,
  BRELT_STATUS_CLOSED = 4
};

/* Completion of a deferred host call: called exactly once, from any thread,
 * possibly before the slot call has returned. `done` is the plug-in's
 * one-shot sender for that call. The record lives only during the call. */
typedef void (*brelt_complete_fn)(void* done, const SendResult* result);

/* The exit report of one instance; the record lives only during the call. */
typedef void (*brelt_exit_fn)(void* user, const SendResult* result);

typedef void* (*brelt_retain_fn)(void* ctx);
typedef void (*brelt_release_fn)(void* ctx);
typedef void (*brelt_db_exec_fn)(void* ctx, const OwnedBuf* sql, brelt_complete_fn complete, void* done);
typedef void (*brelt_db_stmt_fn)(void* ctx, const OwnedBuf* sql, const OwnedBuf* params,
                                 brelt_complete_fn complete, void* done);
typedef int32_t (*brelt_needs_migration_fn)(void* ctx);
typedef void (*brelt_next_event_fn)(void* ctx, brelt_complete_fn complete, void* done);
typedef void (*brelt_reply_fn)(void* ctx, uint64_t request_id, const OwnedBuf* buf);
typedef int32_t (*brelt_ready_fn)(void* ctx, uint32_t a, uint32_t b, const void* reserved);
typedef void (*brelt_broadcast_fn)(void* ctx, const OwnedBuf* name, const OwnedBuf* payload);
/* The text is lent for the call only: the host copies what it keeps. */
typedef void (*brelt_log_fn)(void* ctx, uint32_t level, const uint8_t* text, uint64_t len);

/* The host table of one instance: 43 pointer-sized words, slot N at 8 * N.
 * The plug-in copies it by value. Slots 0 and 8 to 36 are never called. */
typedef struct HostApi {
  void* slot0;                               /* 0: copied, never read */
  void* ctx;                                 /* 1: first argument of every slot */
  brelt_retain_fn retain;                    /* 2 */
  brelt_release_fn release;                  /* 3 */
  brelt_db_exec_fn db_exec;                  /* 4: SQL script */
  brelt_db_stmt_fn db_query;                 /* 5: rows as CBOR */
  brelt_db_stmt_fn db_run;                   /* 6 */
  brelt_needs_migration_fn needs_migration;  /* 7: non-zero: run the schema */
  void* unused[29];                          /* 8 to 36 */
  brelt_next_event_fn next_event;            /* 37 */
  brelt_reply_fn reply_ok;                   /* 38 */
  brelt_reply_fn reply_err;                  /* 39 */
  brelt_ready_fn ready;                      /* 40: (ctx, 1, 1, NULL) */
  brelt_broadcast_fn broadcast;              /* 41 */
  brelt_log_fn log;                          /* 42: always level 3 */
} HostApi;

/* Engine event (the answer buffer of next_event), little-endian:
 * kind u32 at 0, request id u64 at 4, payload from 12. */
#define BRELT_EVENT_HEADER_LEN 12
enum {
  BRELT_EVENT_ACTION = 0,
  BRELT_EVENT_HTTP = 1,
  BRELT_EVENT_SLEEP = 8,
  BRELT_EVENT_DESTROY = 9
};

BRELT_STATIC_ASSERT(sizeof(void*) == 8, "the boundary is defined for 64-bit targets");
BRELT_STATIC_ASSERT(sizeof(OwnedBuf) == 32, "OwnedBuf is four words");
BRELT_STATIC_ASSERT(offsetof(OwnedBuf, data) == 0, "OwnedBuf.data");
BRELT_STATIC_ASSERT(offsetof(OwnedBuf, len) == 8, "OwnedBuf.len");
BRELT_STATIC_ASSERT(offsetof(OwnedBuf, cap) == 16, "OwnedBuf.cap");
BRELT_STATIC_ASSERT(offsetof(OwnedBuf, free) == 24, "OwnedBuf.free");
BRELT_STATIC_ASSERT(sizeof(SendResult) == 40, "SendResult is 40 bytes");
BRELT_STATIC_ASSERT(offsetof(SendResult, status) == 0, "SendResult.status");
BRELT_STATIC_ASSERT(offsetof(SendResult, buf) == 8, "SendResult.buf");
BRELT_STATIC_ASSERT(sizeof(HostApi) == 8 * BRELT_HOST_API_SLOTS, "HostApi is 43 words");
BRELT_STATIC_ASSERT(offsetof(HostApi, ctx) == 8 * 1, "slot 1");
BRELT_STATIC_ASSERT(offsetof(HostApi, retain) == 8 * 2, "slot 2");
BRELT_STATIC_ASSERT(offsetof(HostApi, release) == 8 * 3, "slot 3");
BRELT_STATIC_ASSERT(offsetof(HostApi, db_exec) == 8 * 4, "slot 4");
BRELT_STATIC_ASSERT(offsetof(HostApi, db_query) == 8 * 5, "slot 5");
BRELT_STATIC_ASSERT(offsetof(HostApi, db_run) == 8 * 6, "slot 6");
BRELT_STATIC_ASSERT(offsetof(HostApi, needs_migration) == 8 * 7, "slot 7");
BRELT_STATIC_ASSERT(offsetof(HostApi, unused) == 8 * 8, "slots 8 to 36");
BRELT_STATIC_ASSERT(offsetof(HostApi, next_event) == 8 * 37, "slot 37");
BRELT_STATIC_ASSERT(offsetof(HostApi, reply_ok) == 8 * 38, "slot 38");
BRELT_STATIC_ASSERT(offsetof(HostApi, reply_err) == 8 * 39, "slot 39");
BRELT_STATIC_ASSERT(offsetof(HostApi, ready) == 8 * 40, "slot 40");
BRELT_STATIC_ASSERT(offsetof(HostApi, broadcast) == 8 * 41, "slot 41");
BRELT_STATIC_ASSERT(offsetof(HostApi, log) == 8 * 42, "slot 42");

/* Opaque objects owned by the engine between their creation and destruction. */
typedef struct BreltActorPlugin BreltActorPlugin;
typedef struct BreltActorFactory BreltActorFactory;
typedef struct BreltActorInstance BreltActorInstance;

#if defined(__GNUC__) || defined(__clang__)
#define BRELT_ACTOR_EXPORT __attribute__((visibility("default")))
#else
#define BRELT_ACTOR_EXPORT
#endif

/* Every export has C linkage; none lets a fault unwind into the engine.
 * Text arguments are (pointer, length); a pointer is not read when its
 * length is 0. Errors written to `err` are new UTF-8 buffers the engine owns. */
BRELT_ACTOR_EXPORT uint64_t brelt_actor_abi_magic(void);
BRELT_ACTOR_EXPORT uint32_t brelt_actor_abi_version(void);
BRELT_ACTOR_EXPORT BreltActorPlugin* brelt_actor_plugin_init(OwnedBuf* err);
BRELT_ACTOR_EXPORT void brelt_actor_plugin_shutdown(BreltActorPlugin* plugin);
BRELT_ACTOR_EXPORT BreltActorFactory* brelt_actor_factory_new(BreltActorPlugin* plugin, const uint8_t* config,
                                                              uint64_t config_len, const uint8_t* sidecar_path,
                                                              uint64_t sidecar_path_len, OwnedBuf* err);
BRELT_ACTOR_EXPORT void brelt_actor_factory_free(BreltActorFactory* factory);
BRELT_ACTOR_EXPORT BreltActorInstance* brelt_actor_run(BreltActorFactory* factory, const HostApi* api,
                                                       brelt_exit_fn on_exit, void* user);
BRELT_ACTOR_EXPORT void brelt_actor_cancel(BreltActorInstance* instance);
BRELT_ACTOR_EXPORT void brelt_actor_grace_deadline(BreltActorInstance* instance);
BRELT_ACTOR_EXPORT void brelt_actor_instance_free(BreltActorInstance* instance);

/* Function pointer types of the exports, for hosts that load them by name. */
typedef uint64_t (*brelt_actor_abi_magic_fn)(void);
typedef uint32_t (*brelt_actor_abi_version_fn)(void);
typedef BreltActorPlugin* (*brelt_actor_plugin_init_fn)(OwnedBuf*);
typedef void (*brelt_actor_plugin_shutdown_fn)(BreltActorPlugin*);
typedef BreltActorFactory* (*brelt_actor_factory_new_fn)(BreltActorPlugin*, const uint8_t*, uint64_t, const uint8_t*,
                                                         uint64_t, OwnedBuf*);
typedef void (*brelt_actor_factory_free_fn)(BreltActorFactory*);
typedef BreltActorInstance* (*brelt_actor_run_fn)(BreltActorFactory*, const HostApi*, brelt_exit_fn, void*);
typedef void (*brelt_actor_instance_fn)(BreltActorInstance*);

#ifdef __cplusplus
}
#endif

#endif /* BRELT_ACTOR_ABI_H */
