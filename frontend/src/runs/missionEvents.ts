// Asks Mission Control to open one task (the sidebar's activity list sends it after opening the
// panel). A module of its own, so the list does not load Mission Control with the first screen.
export const kOpenMissionTaskEvent = 'tavro:open-mission-task';
