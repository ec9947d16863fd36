// The sidebar's calls of the core: the core's menu of a database, a measurement or a field, and
// the statements it writes for their items.
import { api } from "../../core/api";
import type { SqlGenerationRequest } from "../../core/types";

export const treeApi = {
  smartSql: (request: SqlGenerationRequest) => api().smartSql(request),
  databaseMenu: (connectionId: string, database: string) => api().databaseMenu(connectionId, database),
  measurementMenu: (connectionId: string, database: string, measurement: string) => api().measurementMenu(connectionId, database, measurement),
  fieldMenu: (connectionId: string, database: string, measurement: string, field: string, fieldType: string) =>
    api().fieldMenu(connectionId, database, measurement, field, fieldType),
};
