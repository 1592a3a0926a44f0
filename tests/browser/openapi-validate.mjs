// Validates an OpenAPI description with a maintained validator
// (@readme/openapi-parser: the OpenAPI 3.1 schema, then the checks the
// schema cannot make: duplicate parameters, path parameters without their
// segment, references that lead nowhere).
//   node openapi-validate.mjs FILE      exit 0 when valid, 1 with the errors
import { readFileSync } from 'node:fs';
import { compileErrors, validate } from '@readme/openapi-parser';

const document = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const result = await validate(document);
if (!result.valid) {
  console.error(compileErrors(result));
  process.exit(1);
}
if (result.warnings && result.warnings.length > 0) console.error(compileErrors(result));
console.log('valid');
