import { plainTextBlocks } from "./messageRules";

/** A plain-text body as paragraphs and bulleted lists. */
export function PlainTextBody({ text }: { text: string }) {
  const blocks = plainTextBlocks(text);
  if (blocks.length === 0) return <p className="plain-body-empty">No plain text body cached.</p>;
  return (
    <div className="plain-body">
      {blocks.map((block, index) =>
        block.kind === "list" ? (
          <ul key={index}>
            {block.items.map((item, itemIndex) => (
              <li key={itemIndex}>{item}</li>
            ))}
          </ul>
        ) : (
          <p key={index} className={block.emphasised ? "plain-body-emphasis" : undefined}>
            {block.lines.map((line, lineIndex) => (
              <span key={lineIndex}>
                {lineIndex > 0 ? <br /> : null}
                {line}
              </span>
            ))}
          </p>
        ),
      )}
    </div>
  );
}
