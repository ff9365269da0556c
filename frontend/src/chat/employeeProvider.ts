// The provider an employee conversation's turns run on, as the orchestration client and the screen's
// refusal check both name it.
export const kEmployeeProvider = 'organization-cloud-run';
