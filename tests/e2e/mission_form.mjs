// The mission launch form's choices, as its tests make them: each set until the form keeps it.

// Only the hosted "Tavro" agent type takes a turn.
export const chooseOnlyTavro = (session, panel) =>
  session.setControls(
    `let set = true;
     for (const row of document.querySelectorAll(arguments[0] + ' .mission-agent')) {
       const box = row.querySelector('input');
       const tavro = row.querySelector('.mission-agent-label').textContent === 'Tavro';
       if (box.checked !== tavro && !box.disabled) {
         box.click();
         set &&= box.checked === tavro;
       }
     }
     return set;`,
    'only the Tavro type chosen',
    panel,
  );

// The isolation radio whose label reads `label`.
export const chooseIsolation = (session, panel, label) =>
  session.setControls(
    `const input = [...document.querySelectorAll(arguments[0] + ' fieldset label')].find((l) => l.textContent === arguments[1]).querySelector('input');
     if (!input.checked) input.click();
     return input.checked;`,
    `the "${label}" isolation`,
    panel,
    label,
  );

// "Advanced controls" open (its disclosure button pressed when it is closed).
export const openAdvanced = (session, panel) =>
  session.setControls(
    `const toggle = document.querySelector(arguments[0] + ' .mission-disclosure-toggle');
     if (toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
     return toggle.getAttribute('aria-expanded') === 'true';`,
    '"Advanced controls" open',
    panel,
  );
