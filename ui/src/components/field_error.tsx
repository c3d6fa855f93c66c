import type { CommandError } from "../bridge/errors";

// The field a refusal names, as most forms read it.
function namedField(error: CommandError): string | null | undefined {
  return error.context.field;
}

// A refusal's message beside the field it names (id `${prefix}${field}`), nothing for any other
// refusal: those are left to the form's own error box. `read` tells which field a refusal names
// where a screen knows only some of them.
export function FieldError({
  error,
  field,
  prefix,
  read = namedField,
}: {
  error: CommandError | null | undefined;
  field: string;
  prefix: string;
  read?: (error: CommandError) => string | null | undefined;
}) {
  if (!error || read(error) !== field) return null;
  return (
    <span class="field-error" id={`${prefix}${field}`} role="alert">
      {error.message}
    </span>
  );
}
