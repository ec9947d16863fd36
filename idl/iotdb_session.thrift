// The session RPC of an IoTDB server, as far as this client speaks it: opening and closing a
// session, statement ids, executing statements, fetching further rows and closing a query.
//
// Fields a server must always send are declared with default requiredness rather than
// `required`: the client checks their presence itself after reading a record, so a missing
// one is reported as a protocol error of its own and not as malformed data.

namespace cpp quorvanta.database.iotdb.rpc
namespace py iotdb_session

struct TEndPoint {
  1: string ip
  2: i32 port
}

struct TSStatus {
  1: i32 code
  2: optional string message
  3: optional list<TSStatus> sub_status
  4: optional TEndPoint redirect_node
  5: optional bool need_retry
}

enum TSProtocolVersion {
  IOTDB_SERVICE_PROTOCOL_V1 = 0,
  IOTDB_SERVICE_PROTOCOL_V2 = 1,
  IOTDB_SERVICE_PROTOCOL_V3 = 2,
}

struct TSQueryDataSet {
  // One 8-byte big-endian time per row.
  1: binary time
  // Per column: the values of its non-null rows only, one after another.
  2: list<binary> valueList
  // Per column: one bit per row, most significant bit first, set when the row has a value.
  3: list<binary> bitmapList
}

struct TSQueryNonAlignDataSet {
  1: list<binary> timeList
  2: list<binary> valueList
}

struct TSTracingInfo {
  1: list<string> activityList
  2: list<i64> elapsedTimeList
  3: optional i32 seriesPathNum
  4: optional i32 seqFileNum
  5: optional i32 unSeqFileNum
  6: optional i32 sequenceChunkNum
  7: optional i64 sequenceChunkPointNum
  8: optional i32 unsequenceChunkNum
  9: optional i64 unsequenceChunkPointNum
  10: optional i32 totalPageNum
  11: optional i32 overlappedPageNum
}

struct TSExecuteStatementResp {
  1: TSStatus status
  2: optional i64 queryId
  3: optional list<string> columns
  4: optional string operationType
  5: optional bool ignoreTimeStamp
  6: optional list<string> dataTypeList
  7: optional TSQueryDataSet queryDataSet
  8: optional TSQueryNonAlignDataSet nonAlignQueryDataSet
  9: optional map<string, i32> columnNameIndexMap
  10: optional list<string> sgColumns
  11: optional list<i8> aliasColumns
  12: optional TSTracingInfo tracingInfo
  13: optional list<binary> queryResult
  14: optional bool moreData
  15: optional string database
  16: optional bool tableModel
  17: optional list<i32> columnIndex2TsBlockColumnIndexList
}

struct TSOpenSessionResp {
  1: TSStatus status
  // A TSProtocolVersion value, read as a plain number so that the client can refuse others.
  2: i32 serverProtocolVersion
  3: optional i64 sessionId
  4: optional map<string, string> configuration
}

struct TSOpenSessionReq {
  1: required TSProtocolVersion client_protocol
  2: required string zoneId
  3: required string username
  4: optional string password
  5: optional map<string, string> configuration
}

struct TSCloseSessionReq {
  1: required i64 sessionId
}

struct TSExecuteStatementReq {
  1: required i64 sessionId
  2: required string statement
  3: required i64 statementId
  4: optional i32 fetchSize
  5: optional i64 timeout
  6: optional bool enableRedirectQuery
  7: optional bool jdbcQuery
}

struct TSFetchResultsReq {
  1: required i64 sessionId
  2: required string statement
  3: required i32 fetchSize
  4: required i64 queryId
  5: required bool isAlign
  6: optional i64 timeout
  7: optional i64 statementId
}

struct TSFetchResultsResp {
  1: TSStatus status
  2: bool hasResultSet
  3: bool isAlign
  4: optional TSQueryDataSet queryDataSet
  5: optional TSQueryNonAlignDataSet nonAlignQueryDataSet
  6: optional list<binary> queryResult
  7: optional bool moreData
}

struct TSCloseOperationReq {
  1: required i64 sessionId
  2: optional i64 queryId
  3: optional i64 statementId
}

struct TSCancelOperationReq {
  1: required i64 sessionId
  2: required i64 queryId
}

struct ServerProperties {
  1: required string version
  2: required list<string> supportedTimeAggregationOperations
  3: required string timestampPrecision
}

service IClientRPCService {
  TSOpenSessionResp openSession(1: TSOpenSessionReq req)
  TSStatus closeSession(1: TSCloseSessionReq req)
  TSExecuteStatementResp executeQueryStatement(1: TSExecuteStatementReq req)
  TSExecuteStatementResp executeUpdateStatement(1: TSExecuteStatementReq req)
  TSFetchResultsResp fetchResults(1: TSFetchResultsReq req)
  TSStatus closeOperation(1: TSCloseOperationReq req)
  TSStatus cancelOperation(1: TSCancelOperationReq req)
  i64 requestStatementId(1: i64 sessionId)
  ServerProperties getProperties()
}
