#pragma once
// Declarations only, for headers that pass the database types around by reference or pointer.

namespace tavro::database {

class Db;
class Statement;
class Transaction;
class Savepoint;
class DbPool;
struct DbOpenOptions;
class WalCheckpointTask;
struct PersistedMessage;
struct ReadRequest;
struct ResultError;
struct ToolResultServices;
class PendingToolCalls;

}  // namespace tavro::database
