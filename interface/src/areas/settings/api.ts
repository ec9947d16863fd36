// The settings screen's calls of the core: the settings file's export and import, the defaults.
import { api } from "../../core/api";

export const settingsApi = {
  /** `filePath`: a path asked for by the page itself; without it the core shows its dialog. */
  exportSettings: (filePath?: string) => api().exportSettings(filePath),
  importSettings: (filePath?: string) => api().importSettings(filePath),
  reset: () => api().resetSettings(),
  downloadsDir: () => api().downloadsDir(),
  /** A browser on the headless channel: the core's file dialogs can only answer "cancel" there. */
  headless: () => api().channel.headless,
};
