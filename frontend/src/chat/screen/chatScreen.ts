// The chat screen's rules apart from its view, shared with the agent threads' screens (which reach
// them in the conversations area): the unsent texts, the window events and the slash commands.
export * from '../../conversations/views/screenRules';
